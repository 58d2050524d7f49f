// The calls the plugin side makes to the host, the record of what is registered, and shutdown.
#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_set>

#include "pluginsdk/params.h"
#include "pluginsdk/sdk.h"

namespace ovrin::pluginsdk {

using pluginbus::Envelope;
using pluginbus::Payload;
using pluginbus::RawJSON;

namespace {

// {"<key>": [records...]} with each record in its declared member order, and whatever `more`
// writes after the list.
template <class T, class More>
Result<Payload> ListParams(std::string_view key, const std::vector<T>& list, More&& more) {
  std::string text;
  json::Writer w(&text);
  w.BeginObject();
  w.Key(key);
  WriteList(w, list);
  more(w);
  w.EndObject();
  // Writer failures are checked once, after the whole object; on failure the text is dropped and
  // the cause is returned wrapped as an encoding error.
  if (auto st = w.status(); !st) return Error::Wrap("encode envelope", st.error());
  return Payload(RawJSON{std::move(text)});
}

template <class T>
Result<Payload> ListParams(std::string_view key, const std::vector<T>& list) {
  return ListParams(key, list, [](json::Writer&) {});
}

// tool.register's params: {"tools":[...]} as the Ovrin host has them, and for a host that granted
// the plugin-host extensions "tool_info" beside it with what the plugin says about each tool.
Result<Payload> RegisterParams(const std::vector<ToolDef>& tools, const ToolInfoSource* source) {
  // The callback writes "tool_info" only when some tool has something to say, so without the
  // grant, or with nothing to say, the params are exactly {"tools":[...]} as the Ovrin host
  // expects.
  return ListParams("tools", tools, [&](json::Writer& w) {
    if (source == nullptr) return;
    bool any = false;
    for (const ToolDef& t : tools) {
      // A tool without a name has no key to be listed under, and a tool whose ToolInfo is empty
      // would only add a useless entry, so both are skipped.
      if (t.Name.empty()) continue;
      const ToolInfo info = source->GetToolInfo(t.Name);
      if (info.empty()) continue;
      // The key and opening brace are written on the first entry only, and `any` then says the
      // object must be closed; e.g. tools a and b with info only for b give
      // "tool_info":{"b":{...}}.
      if (!any) {
        w.Key("tool_info");
        w.BeginObject();
        any = true;
      }
      w.Key(t.Name);
      Write(w, info);
    }
    if (any) w.EndObject();
  });
}

// Builds a generic value rather than text; e.g. key "names" with [a,b] gives {"names":["a","b"]},
// and an empty list still gives {"names":[]}.
Result<Payload> NamesParams(std::string_view key, const std::vector<std::string>& list) {
  json::Value names = json::Value::array();
  for (const auto& n : list) names.push_back(n);
  return Payload(json::Value(json::Object{{std::string(key), std::move(names)}}));
}

}  // namespace

// The timeout is read under mu_, but the call itself is made after the lock is released, so mu_ is
// not held while waiting on the host.
Result<Envelope> SDK::callHost(const ContextPtr& ctx, std::string method, Payload params) {
  auto conn = connection();
  if (!conn) return pluginbus::ErrConnClosed();
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard<std::mutex> g(mu_);
    timeout = call_timeout_;
  }
  return conn->Call(ctx, std::move(method), std::move(params), timeout);
}

// The connection is checked before the params, so a closed connection comes back as bare
// ErrConnClosed even when encoding failed; every other failure is wrapped with `what`.
Result<void> SDK::registrationCall(const ContextPtr& ctx, std::string method,
                                   Result<Payload> params, std::string_view what) {
  if (!connection()) return pluginbus::ErrConnClosed();
  if (!params) return Error::Wrap(what, params.error());
  if (auto r = callHost(ctx, std::move(method), std::move(*params)); !r) {
    return Error::Wrap(what, r.error());
  }
  return Ok();
}

bool SDK::extensionsGranted() const {
  std::lock_guard<std::mutex> g(mu_);
  return std::find(caps_granted_.begin(), caps_granted_.end(), kCapPluginHostExtensions) !=
         caps_granted_.end();
}

// Sends PluginInfo only when the extensions were granted and the info is not empty; a failed call
// is only logged and the answer is never read, so describe cannot fail its caller.
void SDK::describe(const ContextPtr& ctx) {
  if (!extensionsGranted()) return;
  PluginInfo info;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Copied under the lock so that the host call below runs without mu_ held.
    info = plugin_info_;
  }
  if (info.empty()) return;
  std::string text;
  json::Writer w(&text);
  Write(w, info);
  if (auto r = callHost(ctx, kMethodPluginDescribe, RawJSON{std::move(text)}); !r) {
    log_.Warn("pluginsdk.describe_failed", {{"err", r.error()}});
  }
}

Result<void> SDK::RegisterTools(const ContextPtr& ctx, const std::vector<ToolDef>& tools) {
  if (tools.empty()) return Ok();
  // Tool info is sent only when the host granted the extensions and the plugin also implements
  // ToolInfoSource; otherwise `source` is null and RegisterParams writes the plain form.
  const auto* source =
      extensionsGranted() ? dynamic_cast<const ToolInfoSource*>(plugin_.get()) : nullptr;
  RETURN_IF_ERROR(registrationCall(ctx, pluginbus::kMethodToolRegister,
                                   RegisterParams(tools, source), "register tools"));
  // Runs only after the host accepted the call, and replaces the record: the names then are those
  // of this call alone, so tools from an earlier RegisterTools are no longer listed for shutdown.
  setRegisteredToolNames(tools);
  return Ok();
}

Result<void> SDK::RegisterHooks(const ContextPtr& ctx, const std::vector<HookDefinition>& hooks) {
  if (hooks.empty()) return Ok();
  RETURN_IF_ERROR(registrationCall(ctx, pluginbus::kMethodHookRegister, ListParams("hooks", hooks),
                                   "register hooks"));
  // Unlike tool names, hook IDs accumulate across calls (see addRegisteredHookIDs).
  addRegisteredHookIDs(hooks);
  return Ok();
}

Result<void> SDK::UnregisterTools(const ContextPtr& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  RETURN_IF_ERROR(registrationCall(ctx, pluginbus::kMethodToolUnregister,
                                   NamesParams("names", names), "unregister tools"));
  // The local record changes only after the host accepted the unregistration.
  clearRegisteredToolNames(names);
  return Ok();
}

Result<void> SDK::UnregisterHooks(const ContextPtr& ctx, const std::vector<std::string>& ids) {
  // Unlike tools, an empty list is sent: it asks the host to forget every hook.
  RETURN_IF_ERROR(registrationCall(ctx, pluginbus::kMethodHookUnregister, NamesParams("ids", ids),
                                   "unregister hooks"));
  // An empty `ids` clears the whole record, in step with the host forgetting every hook.
  clearRegisteredHookIDs(ids);
  return Ok();
}

// The message is sent as {"message": ...}; the host's answer is discarded.
Result<void> SDK::EmitPerception(const ContextPtr& ctx, const json::Object& message) {
  if (!connection()) return pluginbus::ErrConnClosed();
  RETURN_IF_ERROR(callHost(ctx, pluginbus::kMethodPerceptionEmit,
                           json::Value(json::Object{{"message", message}})));
  return Ok();
}

Result<void> SDK::Log(const ContextPtr& ctx, std::string_view level, std::string_view message,
                      json::Object attrs) {
  if (!connection()) return pluginbus::ErrConnClosed();
  // `level` and `message` overwrite any attributes of the same names, so caller attributes cannot
  // mask them.
  attrs.insert_or_assign("level", std::string(level));
  attrs.insert_or_assign("message", std::string(message));
  RETURN_IF_ERROR(callHost(ctx, pluginbus::kMethodSystemLog, json::Value(std::move(attrs))));
  return Ok();
}

Result<std::optional<json::Object>> SDK::UpdatePluginConfig(
    const ContextPtr& ctx, const std::optional<json::Object>& patch) {
  if (!connection()) return pluginbus::ErrConnClosed();
  // A missing patch is sent as an empty object, so the params always hold a "config" member.
  json::Value params(json::Object{{"config", json::Value(patch ? *patch : json::Object{})}});
  ASSIGN_OR_RETURN(auto r, callHost(ctx, pluginbus::kMethodPluginConfigUpdate, std::move(params)));
  ASSIGN_OR_RETURN(auto reply, decodePayload<ConfigUpdateReply>(r.Result));
  // The local config is replaced only when the host sent one back; when it is absent or null, the
  // config stays as it was and nullopt is returned.
  if (reply.config) SetConfig(*reply.config);
  return std::move(reply.config);
}

void SDK::setRegisteredToolNames(const std::vector<ToolDef>& defs) {
  std::lock_guard<std::mutex> g(mu_);
  // Empty names are not recorded, so shutdown never names them in an unregistration.
  tool_names_.clear();
  for (const auto& d : defs) {
    if (!d.Name.empty()) tool_names_.push_back(d.Name);
  }
}

void SDK::clearRegisteredToolNames(const std::vector<std::string>& names) {
  // Here an empty list removes nothing, whereas in clearRegisteredHookIDs it removes everything.
  if (names.empty()) return;
  std::unordered_set<std::string> gone(names.begin(), names.end());
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(tool_names_, [&](const std::string& n) { return gone.count(n) > 0; });
}

std::vector<std::string> SDK::registeredToolNames() const {
  std::lock_guard<std::mutex> g(mu_);
  return tool_names_;
}

void SDK::addRegisteredHookIDs(const std::vector<HookDefinition>& defs) {
  std::lock_guard<std::mutex> g(mu_);
  // `seen` is seeded with the IDs already held, so repeats are dropped; e.g. a record of [a] plus
  // [a,b,b] gives [a,b], and empty IDs are never kept.
  std::unordered_set<std::string> seen(hook_ids_.begin(), hook_ids_.end());
  for (const auto& d : defs) {
    if (!d.ID.empty() && seen.insert(d.ID).second) hook_ids_.push_back(d.ID);
  }
}

void SDK::clearRegisteredHookIDs(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> g(mu_);
  if (ids.empty()) {
    hook_ids_.clear();
    return;
  }
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  std::erase_if(hook_ids_, [&](const std::string& id) { return gone.count(id) > 0; });
}

std::vector<std::string> SDK::registeredHookIDs() const {
  std::lock_guard<std::mutex> g(mu_);
  return hook_ids_;
}

void SDK::shutdown(const ContextPtr& ctx) {
  // call_once runs the body a single time however often shutdown is called; a concurrent second
  // caller blocks until the first has finished.
  std::call_once(stop_once_, [&] {
    // Nothing here can be reported to the host, so every failure goes to the log. Serving
    // usually ends because the host closed the stream; a closed connection is then the expected
    // outcome of the unregistrations, not a failure.
    auto note = [this](std::string_view event, const Result<void>& r) {
      if (r) return;
      if (r.error().Is(pluginbus::ErrConnClosed())) {
        log_.Debug(event, {{"err", r.error()}});
      } else {
        log_.Warn(event, {{"err", r.error()}});
      }
    };
    // Plugin code must not stop the rest of the shutdown, whatever it does.
    auto guarded = [&](std::string_view event, const std::function<Result<void>()>& step) {
      try {
        note(event, step());
      } catch (const std::exception& ex) {
        log_.Warn(event, {{"err", std::string("exception: ") + ex.what()}});
      } catch (...) {
        log_.Warn(event, {{"err", "exception"}});
      }
    };

    // The non-empty check matters for hooks because an empty list would ask the host to forget
    // every hook. Unregistration comes first, while the connection may still be open, and names
    // only what this SDK recorded.
    if (auto ids = registeredHookIDs(); !ids.empty()) {
      note("pluginsdk.unregister_failed", UnregisterHooks(ctx, ids));
    }
    if (auto names = registeredToolNames(); !names.empty()) {
      note("pluginsdk.unregister_failed", UnregisterTools(ctx, names));
    }

    std::vector<CancelFunc> cancels;
    CancelFunc service_cancel;
    std::shared_ptr<ByteStream> rw;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Cancel functions are copied under the lock but called after it is released, so no cancel
      // runs with mu_ held; clearing running_ keeps them from being collected a second time.
      for (auto& entry : running_) cancels.push_back(entry.second->cancel);
      running_.clear();
      service_cancel = service_cancel_;
      rw = rw_;
    }
    for (auto& cancel : cancels) cancel();

    // Perception is stopped only for a PTPlugin, and before OnUnload; both go through `guarded`,
    // so a throw from plugin code is logged and the rest of the shutdown still runs.
    if (auto* pt = dynamic_cast<PTPlugin*>(plugin_.get())) {
      guarded("pluginsdk.stop_perception_failed", [&] { return pt->StopPerception(ctx); });
    }
    guarded("pluginsdk.unload_failed", [&] { return plugin_->OnUnload(ctx); });
    // The service is cancelled and the connection and stream are closed last, after the plugin has
    // unloaded; `note` logs a closed-connection error at debug level only.
    if (service_cancel) service_cancel();
    if (auto conn = connection()) note("pluginsdk.close_failed", conn->Close());
    if (rw) note("pluginsdk.close_failed", rw->Close());
  });
}

}  // namespace ovrin::pluginsdk
