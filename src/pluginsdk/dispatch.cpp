// Dispatch of the host's requests, cancellations and events.
//
// The read loop only starts tasks and calls cancel functions; every request runs on a task of its
// own and is answered exactly once, also when its reply cannot be written as it stands.
#include <exception>

#include "common/tasks.h"
#include "pluginsdk/params.h"
#include "pluginsdk/sdk.h"

namespace ovrin::pluginsdk {

using pluginbus::Envelope;
using pluginbus::Payload;
using pluginbus::RawJSON;

namespace {

void WriteBody(json::Writer& w, const ReplyBody& body) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, json::Value>) {
          w.Value(b);
        } else if constexpr (std::is_same_v<T, LoadReply>) {
          // A free-form object: members in ascending order of their names.
          w.BeginObject();
          if (b.hooks) {
            w.Key("hooks");
            WriteList(w, *b.hooks);
          }
          if (b.platform_name) {
            w.Key("platform_name");
            w.String(*b.platform_name);
          }
          if (b.tools) {
            w.Key("tools");
            WriteList(w, *b.tools);
          }
          w.EndObject();
        } else {
          Write(w, b);
        }
      },
      static_cast<const ReplyBody::variant&>(body));
}

// A reply body that writes itself into the frame when the reply is sent, so that a large tool
// result goes from its encoders straight into the frame buffer.
class BodyEncoder final : public json::Encoder {
 public:
  explicit BodyEncoder(ReplyBody body) : body_(std::move(body)) {}
  void Encode(json::Writer& w) const override { WriteBody(w, body_); }

 private:
  const ReplyBody body_;
};

Envelope ReplyTo(const Envelope& req) {
  Envelope r;
  r.JSONRPC = "2.0";
  r.ID = req.ID;
  return r;
}

Envelope ErrorReply(const Envelope& req, std::string message) {
  Envelope r = ReplyTo(req);
  r.Kind = pluginbus::kKindError;
  r.Error = pluginbus::EnvelopeErrorPayload{"INTERNAL", std::move(message), false, {}};
  return r;
}

// Tool executions and sends never fail as calls: their failure is a result with success false.
bool AnswersWithResult(const std::string& method) {
  return method == "tool.execute" || method == "transmission.send";
}

}  // namespace

void SDK::handleIncoming(Envelope e, pluginbus::IntakeLease lease) {
  if (e.Kind == pluginbus::kKindRequest) {
    admitRequest(std::move(e), std::move(lease));
    return;
  }
  if (e.Kind == pluginbus::kKindEvent) {
    handleEvent(e);
    return;
  }
  if (e.Kind == pluginbus::kKindCancel) cancelRequest(e.ID);
  // ACK and anything else: nothing to do.
}

void SDK::admitRequest(Envelope e, pluginbus::IntakeLease lease) {
  auto rec = std::make_shared<InflightRequest>();
  auto [ctx, cancel] = Context::WithCancel(serviceContext());
  rec->ctx = std::move(ctx);
  rec->cancel = std::move(cancel);
  rec->arrived_after_serving = rec->ctx->Done();
  rec->lease = std::move(lease);
  rec->req = std::move(e);
  // Lifecycle requests have a pool of their own: a load or an unload must never wait behind
  // tool calls, some of which may be waiting for the very registration that the load makes.
  rec->lane = rec->req.Method.rfind("lifecycle.", 0) == 0 ? control_.get() : work_.get();
  // Recorded before the task is queued, so that a CANCEL read right after the request finds it.
  {
    std::lock_guard<std::mutex> g(mu_);
    running_[rec->req.ID] = rec;
  }
  taskStarted();
  auto self = shared_from_this();
  auto queued = rec->lane->Submit([self, rec] { self->runRequest(*rec); });
  if (queued) {
    rec->ticket = *queued;
    return;
  }
  // No thread to run it: answered here, the one reply that cannot wait for a task.
  rec->cancel();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = running_.find(rec->req.ID); it != running_.end() && it->second == rec) {
      running_.erase(it);
    }
  }
  reply(rec->req, queued.error());
  taskFinished();
}

void SDK::cancelRequest(const std::string& id) {
  std::shared_ptr<InflightRequest> rec;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = running_.find(id); it != running_.end()) rec = it->second;
  }
  // The entry is not removed here; the request's own task removes it.
  if (!rec) return;
  rec->cancel();
  // Still queued: it must not wait for a free thread only to find itself cancelled, and the read
  // loop must not write its answer (a host that is not reading would stop the loop). The task
  // runs on the answering pool instead, where it sees its context ended and answers at once.
  std::function<void()> task = rec->lane->Withdraw(rec->ticket);
  if (!task) return;  // running (or done): the handler sees the cancellation
  if (auto moved = answers_->Submit(std::move(task)); !moved) {
    // No thread for the answer: back into the queue it came from, where it answers when its
    // turn comes, without running.
    auto requeued = rec->lane->Submit([self = shared_from_this(), rec] { self->runRequest(*rec); });
    if (requeued) {
      rec->ticket = *requeued;
    } else {
      runRequest(*rec);  // the last resort: a small write on the read loop
    }
  }
}

void SDK::runRequest(InflightRequest& r) {
  // A request cancelled before it could start (by a CANCEL while queued or while the handshake
  // held it, or by the end of serving while it waited) runs nothing and is answered with why.
  // One that arrived after serving had ended runs as any request does, with its context ended.
  std::optional<Error> ended = r.ctx->Err();
  if (!ended) ended = awaitHandshake(r.ctx);
  if (r.arrived_after_serving) ended.reset();
  if (ended) {
    answerUnrun(r.req, *ended);
  } else {
    handleRequest(r.req, r.ctx);
  }
  r.cancel();
  // Whatever payload the handler did not take over (an unknown subject's, or one that failed to
  // decode) is freed here, the cheap way.
  if (r.req.Params) {
    if (auto* v = std::get_if<json::Value>(&*r.req.Params)) disposeValue(*v);
    r.req.Params.reset();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    running_.erase(r.req.ID);
  }
  // Answered: what the request held no longer counts against the intake.
  r.lease.Release();
  taskFinished();
}

void SDK::answerUnrun(const Envelope& req, const Error& why) {
  if (req.Method == "tool.execute") {
    reply(req, ReplyBody(ErrorResult(why.message())));
  } else if (req.Method == "transmission.send") {
    reply(req, ReplyBody(SendResult{false, std::nullopt, why.message()}));
  } else {
    reply(req, why);
  }
}

void SDK::handleEvent(const Envelope& e) {
  if (e.Method != "event.deliver") return;
  auto params = decodePayload<EventDeliverParams>(e.Params);
  if (!params) {
    log_.Warn("pluginsdk.event_decode_failed", {{"err", params.error()}});
    return;
  }
  EventHandler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = event_handlers_.find(params->subscription_id); it != event_handlers_.end()) {
      handler = it->second;
    }
  }
  if (!handler) return;
  auto self = shared_from_this();
  auto started = work_->Submit([self, handler, ctx = serviceContext(), event = params->event] {
    (void)self->awaitHandshake(ctx);  // a context that ended first still delivers the event
    try {
      handler(ctx, event);
    } catch (...) {
      self->log_.Warn("pluginsdk.event_handler_failed", {{"err", "exception"}});
    }
  });
  if (!started) log_.Warn("pluginsdk.event_dropped", {{"err", started.error()}});
}

void SDK::handleRequest(Envelope& req, const ContextPtr& ctx) {
  Result<ReplyBody> outcome = Error("unknown subject: " + req.Method);
  try {
    const std::string& m = req.Method;
    if (m == "lifecycle.load") {
      outcome = handleLifecycleLoad(ctx, req);
    } else if (m == "lifecycle.unload") {
      outcome = ReplyBody(json::Value::object());
    } else if (m == "lifecycle.config.get") {
      outcome = ReplyBody(json::Value(json::Object{{"config", json::Value(Config())}}));
    } else if (m == "lifecycle.config.update") {
      outcome = handleConfigUpdate(ctx, req);
    } else if (m == "tool.execute") {
      outcome = handleToolExecute(ctx, req);
    } else if (m == "hook.execute") {
      outcome = handleHookExecute(ctx, req);
    } else if (m == "transmission.send") {
      outcome = handleTransmissionSend(ctx, req);
    }
  } catch (const std::exception& ex) {
    outcome = Error(std::string("internal error: ") + ex.what());
  } catch (...) {
    outcome = Error("internal error");
  }
  reply(req, std::move(outcome));

  if (req.Method == "lifecycle.unload") shutdown(Context::Background());
}

void SDK::reply(const Envelope& req, Result<ReplyBody> outcome) {
  auto conn = connection();
  if (!conn) return;

  Envelope r = ReplyTo(req);
  if (outcome) {
    // Encoded by the frame writer, which measures it first: a body that cannot be written (a
    // number JSON cannot carry, a frame beyond the limit) fails the send, not the request.
    r.Kind = pluginbus::kKindResponse;
    r.Result = pluginbus::EncodedJSON{std::make_shared<const BodyEncoder>(std::move(*outcome))};
  } else {
    r = ErrorReply(req, outcome.error().message());
  }
  std::optional<Error> failed;
  {
    auto sent = conn->Send(r);
    if (sent) return;
    failed = sent.error();
  }

  // The reply cannot be written as it stands (too large, or not encodable). The host still gets
  // exactly one answer under this id, saying why.
  Envelope fallback;
  if (AnswersWithResult(req.Method)) {
    fallback = ReplyTo(req);
    fallback.Kind = pluginbus::kKindResponse;
    std::string text;
    json::Writer w(&text);
    if (req.Method == "tool.execute") {
      Write(w, ErrorResult(failed->message()));
    } else {
      Write(w, SendResult{false, std::nullopt, failed->message()});
    }
    fallback.Result = RawJSON{std::move(text)};
  } else {
    fallback = ErrorReply(req, failed->message());
  }
  (void)conn->Send(fallback);
}

Result<ReplyBody> SDK::handleLifecycleLoad(const ContextPtr& ctx, Envelope& req) {
  auto params = decodePayload<LoadParams>(std::move(req.Params));
  if (!params) return params.error();
  SetConfig(params->config);
  if (auto r = plugin_->OnLoad(ctx, params->config); !r) return r.error();

  LoadReply result;
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    result.tools = tp->GetTools();
    if (auto r = RegisterTools(ctx, *result.tools); !r) return r.error();
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    result.hooks = hp->GetHooks();
    if (auto r = RegisterHooks(ctx, *result.hooks); !r) return r.error();
  }
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin_.get())) {
    result.platform_name = pt->PlatformName();
    startPerception(pt, ctx);
  }
  return ReplyBody(std::move(result));
}

void SDK::startPerception(PTPlugin* pt, const ContextPtr& request_ctx) {
  ContextPtr ctx;
  {
    std::lock_guard<std::mutex> g(mu_);
    ctx = service_ctx_ ? service_ctx_ : request_ctx;
  }
  auto self = shared_from_this();
  auto started = SpawnTask([self, pt, ctx] {
    std::weak_ptr<SDK> weak = self;
    EmitFunc emit = [weak, ctx](const json::Object& message) {
      auto sdk = weak.lock();
      if (!sdk) return;
      if (auto r = sdk->EmitPerception(ctx, message); !r) {
        sdk->log_.Warn("pluginsdk.emit_failed", {{"err", r.error()}});
      }
    };
    Result<void> r = Ok();
    try {
      r = pt->StartPerception(ctx, emit);
    } catch (...) {
      r = Error("perception: exception");
    }
    if (!r && !ctx->Done()) self->log_.Warn("pluginsdk.perception_failed", {{"err", r.error()}});
  });
  if (!started) log_.Warn("pluginsdk.perception_failed", {{"err", started.error()}});
}

Result<ReplyBody> SDK::handleConfigUpdate(const ContextPtr& ctx, Envelope& req) {
  auto params = decodePayload<ConfigUpdateParams>(std::move(req.Params));
  if (!params) return params.error();
  SetConfig(params->new_config);
  if (auto* c = dynamic_cast<Configurable*>(plugin_.get())) {
    if (auto r = c->OnConfigUpdate(ctx, params->new_config); !r) return r.error();
  } else if (auto r = plugin_->OnLoad(ctx, params->new_config); !r) {
    return r.error();
  }

  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    if (auto names = registeredToolNames(); !names.empty()) (void)UnregisterTools(ctx, names);
    if (auto tools = tp->GetTools(); !tools.empty()) {
      if (auto r = RegisterTools(ctx, tools); !r) return r.error();
    }
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    if (auto ids = registeredHookIDs(); !ids.empty()) (void)UnregisterHooks(ctx, ids);
    if (auto hooks = hp->GetHooks(); !hooks.empty()) {
      if (auto r = RegisterHooks(ctx, hooks); !r) return r.error();
    }
  }
  return ReplyBody(json::Value(json::Object{{"accepted", true}}));
}

Result<ReplyBody> SDK::handleToolExecute(const ContextPtr& ctx, Envelope& req) {
  auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get());
  if (tp == nullptr) return Error("plugin does not implement tools");
  auto params = decodePayload<ToolExecuteParams>(std::move(req.Params));
  if (!params) return params.error();

  ToolOutcome out = tp->Execute(ctx, params->name, std::move(params->args));
  disposeValue(params->args);
  ToolResult result;
  if (out.result) {
    result = std::move(*out.result);
    if (out.error) {
      result.Success = false;
      if (result.Error.empty()) result.Error = out.error->message();
    }
  } else if (out.error) {
    result = ErrorResult(out.error->message());
  } else {
    result = ErrorResult("nil tool result");
  }
  return ReplyBody(std::move(result));
}

Result<ReplyBody> SDK::handleHookExecute(const ContextPtr& ctx, Envelope& req) {
  auto* hp = dynamic_cast<HookPlugin*>(plugin_.get());
  if (hp == nullptr) return Error("plugin does not implement hooks");
  auto params = decodePayload<HookExecuteParams>(std::move(req.Params));
  if (!params) return params.error();

  HookOutcome out = hp->ExecuteHook(ctx, params->id, params->event);
  if (out.decision.Decision.empty()) out.decision.Decision = "allow";
  if (out.error) return *out.error;
  return ReplyBody(std::move(out.decision));
}

Result<ReplyBody> SDK::handleTransmissionSend(const ContextPtr& ctx, Envelope& req) {
  auto* pt = dynamic_cast<PTPlugin*>(plugin_.get());
  if (pt == nullptr) return Error("plugin does not implement PT send");
  auto params = decodePayload<TransmissionSendParams>(std::move(req.Params));
  if (!params) return params.error();

  SendOutcome out = pt->SendMessage(ctx, params->target, params->message);
  SendResult result;
  if (out.result) {
    result = std::move(*out.result);
    if (out.error) {
      result.Success = false;
      if (!result.Error) result.Error = out.error->message();
    }
  } else if (out.error) {
    result = SendResult{false, std::nullopt, out.error->message()};
  } else {
    result = SendResult{false, std::nullopt, std::string("nil send result")};
  }
  return ReplyBody(std::move(result));
}

}  // namespace ovrin::pluginsdk
