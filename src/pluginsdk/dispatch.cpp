// Dispatch of the host's requests, cancellations and events.
//
// The read loop only starts tasks and calls cancel functions; every request runs on a task of its
// own, which holds the request's ReplyOnce from its first step to its last, so that the request is
// answered exactly once whatever the task meets on the way.
#include <exception>

#include "common/strings.h"
#include "common/tasks.h"
#include "common/uuid.h"
#include "pluginsdk/params.h"
#include "pluginsdk/reply_once.h"
#include "pluginsdk/report.h"
#include "pluginsdk/sdk.h"

namespace ovrin::pluginsdk {

using pluginbus::Envelope;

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
  rec->refused = lease.refused();
  rec->lease = std::move(lease);
  rec->req = std::move(e);
  // Lifecycle requests have a pool of their own: a load or an unload must never wait behind
  // tool calls, some of which may be waiting for the very registration that the load makes.
  // A refused request only writes its small answer, as a withdrawn one does.
  rec->lane = rec->refused                                   ? answers_.get()
              : rec->req.Method.rfind("lifecycle.", 0) == 0 ? control_.get()
                                                             : work_.get();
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
  ReplyOnce(connection(), rec->req.ID, rec->req.Method, log_).Send(queued.error());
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
  if (!task) {
    // Running (or done): the handler sees the cancellation. An exchange in progress is not cut
    // short, but the request no longer keeps a queued one from starting.
    (void)rec->lane->Uncount(rec->ticket);
    return;
  }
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
  {
    // What the request reads and the reply built for it are charged where its frame was.
    MemoryBudget::Scope memory(r.lease.account());
    ReplyOnce answer(connection(), r.req.ID, r.req.Method, log_);
    try {
      // A request cancelled before it could start (by a CANCEL while queued or while the
      // handshake held it, or by the end of serving while it waited) runs nothing and is answered
      // with why. One that arrived after serving had ended runs as any request does, with its
      // context ended.
      std::optional<Error> ended = r.ctx->Err();
      if (!ended) ended = awaitHandshake(r.ctx);
      if (r.arrived_after_serving) ended.reset();
      if (r.refused) {
        answer.Send(FailureBody(r.req.Method, *r.refused));
      } else if (ended) {
        answer.Send(FailureBody(r.req.Method, *ended));
      } else {
        answer.Send(handleRequest(r.req, r.ctx));
        if (r.req.Method == pluginbus::kMethodLifecycleUnload) shutdown(Context::Background());
      }
    } catch (const std::exception& ex) {
      taskFailed(answer, r.req, Error(std::string("internal error: ") + ex.what()));
    } catch (...) {
      taskFailed(answer, r.req, Error("internal error"));
    }
  }  // an answer not sent by now is sent here, saying so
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

void SDK::taskFailed(ReplyOnce& answer, const Envelope& req, const Error& why) {
  if (!answer.sent()) {
    answer.Send(why);
    return;
  }
  // Answered already (an unload's shutdown failed, say): the host has its answer, and the
  // failure has nowhere to go but the log.
  log_.Warn("pluginsdk.request_failed_after_answer",
            {{"id", req.ID}, {"method", req.Method}, {"err", why}});
}

void SDK::handleEvent(const Envelope& e) {
  if (e.Method != pluginbus::kMethodEventDeliver) return;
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

Result<ReplyBody> SDK::handleRequest(Envelope& req, const ContextPtr& ctx) {
  Result<ReplyBody> outcome = Error("unknown subject: " + req.Method);
  // The one catch-all of a handler: whatever plugin code throws becomes this request's answer.
  try {
    const std::string& m = req.Method;
    if (m == pluginbus::kMethodLifecycleLoad) {
      outcome = handleLifecycleLoad(ctx, req);
    } else if (m == pluginbus::kMethodLifecycleUnload) {
      outcome = ReplyBody(json::Value::object());
    } else if (m == pluginbus::kMethodLifecycleConfigGet) {
      outcome = ReplyBody(json::Value(json::Object{{"config", json::Value(Config())}}));
    } else if (m == pluginbus::kMethodLifecycleConfigUpdate) {
      outcome = handleConfigUpdate(ctx, req);
    } else if (m == pluginbus::kMethodToolExecute) {
      outcome = handleToolExecute(ctx, req);
    } else if (m == pluginbus::kMethodHookExecute) {
      outcome = handleHookExecute(ctx, req);
    } else if (m == pluginbus::kMethodTransmissionSend) {
      outcome = handleTransmissionSend(ctx, req);
    }
  } catch (const std::exception& ex) {
    outcome = Error(std::string("internal error: ") + ex.what());
  } catch (...) {
    outcome = Error("internal error");
  }
  return outcome;
}

Result<ReplyBody> SDK::handleLifecycleLoad(const ContextPtr& ctx, Envelope& req) {
  ASSIGN_OR_RETURN(auto params, decodePayload<LoadParams>(std::move(req.Params)));
  SetConfig(params.config);
  RETURN_IF_ERROR(plugin_->OnLoad(ctx, params.config));

  LoadReply result;
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    result.tools = tp->GetTools();
    RETURN_IF_ERROR(RegisterTools(ctx, *result.tools));
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    result.hooks = hp->GetHooks();
    RETURN_IF_ERROR(RegisterHooks(ctx, *result.hooks));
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
  ASSIGN_OR_RETURN(auto params, decodePayload<ConfigUpdateParams>(std::move(req.Params)));
  SetConfig(params.new_config);
  if (auto* c = dynamic_cast<Configurable*>(plugin_.get())) {
    RETURN_IF_ERROR(c->OnConfigUpdate(ctx, params.new_config));
  } else {
    RETURN_IF_ERROR(plugin_->OnLoad(ctx, params.new_config));
  }

  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    if (auto names = registeredToolNames(); !names.empty()) {
      // The new tools are registered all the same; the host may hold stale ones meanwhile.
      if (auto r = UnregisterTools(ctx, names); !r) {
        log_.Warn("pluginsdk.unregister_failed", {{"err", r.error()}});
      }
    }
    if (auto tools = tp->GetTools(); !tools.empty()) {
      RETURN_IF_ERROR(RegisterTools(ctx, tools));
    }
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    if (auto ids = registeredHookIDs(); !ids.empty()) {
      if (auto r = UnregisterHooks(ctx, ids); !r) {
        log_.Warn("pluginsdk.unregister_failed", {{"err", r.error()}});
      }
    }
    if (auto hooks = hp->GetHooks(); !hooks.empty()) {
      RETURN_IF_ERROR(RegisterHooks(ctx, hooks));
    }
  }
  return ReplyBody(json::Value(json::Object{{"accepted", true}}));
}

namespace {

// A tool call's reports, as EVENT envelopes naming the call (report.h). Holds the connection
// weakly: a reporter kept past the end of serving writes nothing.
class CallEvents final : public CallReporter::Sink {
 public:
  CallEvents(const std::shared_ptr<pluginbus::Conn>& conn, std::string call_id, Logger log)
      : conn_(conn), call_id_(std::move(call_id)), log_(std::move(log)) {}

  void Send(const char* method, json::Object params) const override {
    auto conn = conn_.lock();
    if (!conn) return;
    pluginbus::Envelope e;
    e.JSONRPC = "2.0";
    e.ID = NewUUID();
    e.ReplyTo = call_id_;
    e.Kind = pluginbus::kKindEvent;
    e.Method = method;
    e.Params = pluginbus::Payload(json::Value(std::move(params)));
    if (auto sent = conn->Post(e); !sent) {
      log_.Debug("pluginsdk.report_failed", {{"err", sent.error()}});
    }
  }

 private:
  const std::weak_ptr<pluginbus::Conn> conn_;
  const std::string call_id_;
  const Logger log_;
};

}  // namespace

Result<ReplyBody> SDK::handleToolExecute(const ContextPtr& ctx, Envelope& req) {
  auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get());
  if (tp == nullptr) return Error("plugin does not implement tools");
  ASSIGN_OR_RETURN(auto params, decodePayload<ToolExecuteParams>(std::move(req.Params)));

  // A host that listens hears of the call's progress and log lines (report.h); any other gets
  // nothing new.
  ContextPtr call_ctx = ctx;
  if (extensionsGranted()) {
    call_ctx = CallReporter::Attach(
        ctx, CallReporter(std::make_shared<CallEvents>(connection(), req.ID, log_)));
  }

  ToolOutcome out;
  // A handler that throws (the natural args.at("x") of a missing argument, say) has failed its
  // call, not the plugin: the host gets a failed result naming the tool, and the plugin's log
  // the same, since the text may be all the author has to go on.
  std::optional<std::string> thrown;
  try {
    out = tp->Execute(call_ctx, params.name, std::move(params.args));
  } catch (const std::exception& ex) {
    thrown = ex.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (thrown) {
    log_.Warn("pluginsdk.tool_threw", {{"tool", params.name}, {"err", *thrown}});
    out = ErrorResult("tool " + Quote(params.name) + " threw: " + *thrown);
  }
  disposeValue(params.args);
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
  ASSIGN_OR_RETURN(auto params, decodePayload<HookExecuteParams>(std::move(req.Params)));

  HookOutcome out = hp->ExecuteHook(ctx, params.id, params.event);
  if (out.decision.Decision.empty()) out.decision.Decision = "allow";
  if (out.error) return *out.error;
  return ReplyBody(std::move(out.decision));
}

Result<ReplyBody> SDK::handleTransmissionSend(const ContextPtr& ctx, Envelope& req) {
  auto* pt = dynamic_cast<PTPlugin*>(plugin_.get());
  if (pt == nullptr) return Error("plugin does not implement PT send");
  ASSIGN_OR_RETURN(auto params, decodePayload<TransmissionSendParams>(std::move(req.Params)));

  SendOutcome out = pt->SendMessage(ctx, params.target, params.message);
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
