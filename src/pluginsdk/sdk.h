// SDK: binds one plugin to one bus connection for the lifetime of the plugin process.
//
// Serving (ServeRW / ServeStdio) performs the system.hello handshake, runs the connection's read
// loop, answers every host request exactly once on a task of its own (load, unload, configuration
// read and update, tool and hook execution, transmission send; CANCEL ends a request's context),
// hands delivered events to subscribed handlers, and shuts down once when the stream ends.
// Requests and events that arrive while the handshake is in progress are taken in at once but
// handled only once it has ended, so that the calls they make carry the granted capabilities.
// The host-bound calls (RegisterTools ... UpdatePluginConfig) wait for the host's answer, at most
// the call timeout (30 seconds), and keep the record of what is registered.
//
// Work in flight is bounded. Tool, hook and send requests (and event handlers) run on a pool of
// at most ServeLimits::workers at once; lifecycle requests (load, unload, configuration) on a
// small pool of their own, so that they never wait behind tool calls. Requests beyond a pool wait
// in its queue, in order of arrival. A CANCEL for a request that is still queued takes it out and
// answers it at once (from a thread of its own, never the read loop), as any cancelled request
// that never ran is answered: a tool or send request with a failed result whose error is
// "context canceled", any other with an ERROR of that text. The same holds for a request that is
// cancelled while it waits for the handshake to end, and for one still queued when serving ends.
// (A request that arrives after serving has ended runs with its context ended, as before.) A
// CANCEL for a request that is running ends its context and lets it off the pool's limit: it runs
// on to its end and is answered as always, but the next queued request starts at once beside it,
// up to ServeLimits::max_threads threads in all.
//
// Memory is bounded by what the work costs (ServeLimits::memory, a MemoryBudget): the connection
// charges every frame to an account of its own, and each request's task runs with that account
// bound to its thread (MemoryBudget::Scope), so that what the request's handler reads (a service
// answer) and the reply built for it draw from it too, and wait while the budget is spent. A
// request whose values would cost more than one call may take is not decoded; it is answered at
// once with why (as a failed result for a tool or send request, an ERROR for others).
// The connection's intake (see Conn) charges every request until its answer has been written, so
// a host that sends faster than the plugin answers, or stops reading the answers, is held back
// through the pipe instead of growing the queue; the plugin's own calls to the host keep their
// replies flowing meanwhile (Conn explains why nothing can deadlock: lifecycle requests, which
// make such calls, have threads of their own, and the tool calls that make them, such as a
// set-token, do not need a free thread for their reply to arrive). Every request is answered
// exactly once: its task holds a ReplyOnce (reply_once.h) from its first step to its last.
//
// Threads:
//  - ServeRW blocks its caller; the read loop runs on a thread of its own and only queues tasks,
//    so it is always free to route the answers that host-bound calls wait for.
//  - Every other public operation may be called from any thread except the read loop (the
//    host-bound calls block until the read loop routes their answer).
//  - SetServeLimits is called before ServeRW only: the pools it makes are not guarded, and are
//    only read while serving.
//  - mu_ guards the configuration copy, the capability lists, the plugin's info, the registration
//    records, the running requests and the event handlers; it is held for single reads and updates only, never
//    across a host call or a call into the plugin. conn_mu_ guards the connection.
// Ownership: an SDK is shared (std::shared_ptr); request tasks hold a reference, so a task still
// running after ServeRW returns never touches freed state. The SDK owns its connection and its
// pools; a request's record (envelope, context, intake lease) is shared by its queued task and
// the table of running requests until it has been answered.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/budget.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/stream.h"
#include "common/tasks.h"
#include "pluginbus/transport.h"
#include "pluginsdk/base.h"
#include "pluginsdk/params.h"
#include "pluginsdk/plugin.h"

namespace ovrin::pluginsdk {

class ReplyOnce;

// The capabilities asked for when neither SetCapsWanted nor OVRIN_PLUGIN_CAPS names any (53).
const std::vector<std::string>& DefaultCapsWanted();

// Splits at commas, trims each piece, keeps the non-empty pieces in order (repeats included).
std::vector<std::string> splitCSV(std::string_view text);

// The bounds of serving. The defaults keep a 64-calls-in-flight load running at full speed with
// room to spare, and a burst of thousands of calls within a few hundred threads and a few tens of
// megabytes.
struct ServeLimits {
  size_t workers = 128;         // tool, hook and send requests and event handlers run at once
  // Threads of that pool at most, requests let off its limit by a CANCEL included: a host that
  // withdraws calls faster than they end meets this ceiling, not an ever-growing process.
  size_t max_threads = 256;
  size_t control_workers = 8;   // lifecycle requests run at once
  // Estimated bytes of requests taken in and not yet answered (see Conn): past the soft limit the
  // read loop pauses unless a call to the host waits; past the hard limit it pauses in any case.
  // The soft limit holds about 1,500 small calls, a dozen times what the workers take at once, so
  // the queue never runs dry while the host is held back, and no more: every queued call is
  // memory held at the peak and fragments the heap afterwards. A frame above 1 MiB is charged
  // more than the soft limit, so large frames are taken in one at a time.
  pluginbus::IntakeLimits intake{8u << 20, 64u << 20};
  // What the requests in flight may hold together before their draws wait, and what one of them
  // may hold at all (a request that would cost more is refused; see MemoryBudget).
  MemoryBudget::Limits memory{192u << 20, 224u << 20};
};

class SDK : public std::enable_shared_from_this<SDK> {
 public:
  static std::shared_ptr<SDK> New(std::shared_ptr<Plugin> plugin);

  // Replaces the bounds of serving; call it before ServeRW.
  void SetServeLimits(const ServeLimits& limits);

  // The capabilities to ask for in the handshake; an empty list defers to OVRIN_PLUGIN_CAPS and
  // then to the defaults.
  void SetCapsWanted(std::vector<std::string> caps);
  // The time limit of each host-bound call (30 seconds unless changed; tests shorten it).
  void SetCallTimeout(std::chrono::nanoseconds timeout);
  // What the plugin says about itself to a host that grants the plugin-host extensions
  // (extensions.h); call it before ServeRW. Nothing of it goes to any other host.
  void SetPluginInfo(PluginInfo info);
  // Subscribes a handler to "event.deliver" envelopes naming `subscription_id`.
  void SubscribeEvents(const std::string& subscription_id, EventHandler handler);

  // The SDK's copy of the plugin configuration as the host last sent or confirmed it.
  json::Object Config() const;
  void SetConfig(const json::Object& config);

  // Serves the plugin over `stream` until the stream ends or `ctx` ends, then shuts down.
  // Errors: "nil plugin connection"; "system.hello: %w" and "decode hello: %w" (the connection is
  // then closed and nothing is shut down).
  Result<void> ServeRW(const ContextPtr& ctx, std::shared_ptr<ByteStream> stream);
  // ServeRW over the process's standard input and output (closing them is left to the process).
  Result<void> ServeStdio(const ContextPtr& ctx);

  // Host-bound calls. Without a connection they fail at once with ErrConnClosed, unwrapped.
  // The registration calls wrap the call's error: "register tools: %w", "register hooks: %w",
  // "unregister tools: %w", "unregister hooks: %w"; the records change only on success.
  Result<void> RegisterTools(const ContextPtr& ctx, const std::vector<ToolDef>& tools);
  Result<void> RegisterHooks(const ContextPtr& ctx, const std::vector<HookDefinition>& hooks);
  Result<void> UnregisterTools(const ContextPtr& ctx, const std::vector<std::string>& names);
  Result<void> UnregisterHooks(const ContextPtr& ctx, const std::vector<std::string>& ids);
  Result<void> EmitPerception(const ContextPtr& ctx, const json::Object& message);
  // One log record for the host ("system.log"): {"level":<level>,"message":<message>} with the
  // attributes as further members (an attribute named level or message is overridden). The
  // call's error, unwrapped.
  Result<void> Log(const ContextPtr& ctx, std::string_view level, std::string_view message,
                   json::Object attrs = {});
  // Sends the patch ("plugin.config.update"); returns the configuration the host answers with
  // (and stores it as the SDK's copy), or nullopt when the answer carries none.
  Result<std::optional<json::Object>> UpdatePluginConfig(const ContextPtr& ctx,
                                                         const std::optional<json::Object>& patch);

  // The record of what is registered with the host (copies).
  std::vector<std::string> registeredToolNames() const;
  std::vector<std::string> registeredHookIDs() const;
  // Capabilities the host granted in the handshake.
  std::vector<std::string> CapsGranted() const;

  // Unregisters what is recorded, cancels running requests, stops perception, unloads the plugin
  // and closes the connection. Runs once; a second caller waits for the first run to finish.
  void shutdown(const ContextPtr& ctx);

  // Blocks until no request task is running or `within` passes; true when idle (tests).
  bool WaitIdle(std::chrono::milliseconds within) const;
  // Blocks until the read loop is held back by the intake limits or `within` passes (tests).
  bool WaitIntakePaused(std::chrono::milliseconds within) const;
  // The budget that serving draws from (made by SetServeLimits; tests and benchmarks).
  const std::shared_ptr<MemoryBudget>& Memory() const { return memory_; }

 private:
  explicit SDK(std::shared_ptr<Plugin> plugin);

  std::shared_ptr<pluginbus::Conn> connection() const;
  void setConnection(std::shared_ptr<pluginbus::Conn> conn);
  ContextPtr serviceContext() const;

  Result<void> hello(const ContextPtr& ctx);
  std::vector<std::string> resolveCapsWanted() const;

  // One host request from the moment the read loop takes it in until it has been answered. The
  // handlers move the params out of `req` as they decode them, so that a large payload is held
  // once.
  struct InflightRequest {
    pluginbus::Envelope req;
    ContextPtr ctx;
    CancelFunc cancel;
    pluginbus::IntakeLease lease;  // released once the answer has been written
    bool arrived_after_serving = false;  // its context had ended when it was taken in
    std::optional<Error> refused;        // not decoded: answered with this, never run
    TaskPool* lane = nullptr;      // the pool it was queued on; read loop only
    TaskPool::TaskId ticket = 0;   // its place there; read loop only
  };

  // Dispatch (read loop and request tasks).
  void handleIncoming(pluginbus::Envelope e, pluginbus::IntakeLease lease);
  void admitRequest(pluginbus::Envelope e, pluginbus::IntakeLease lease);
  void cancelRequest(const std::string& id);
  void runRequest(InflightRequest& r);
  void taskFailed(ReplyOnce& answer, const pluginbus::Envelope& req, const Error& why);
  void handleEvent(const pluginbus::Envelope& e);
  Result<ReplyBody> handleRequest(pluginbus::Envelope& req, const ContextPtr& ctx);
  Result<ReplyBody> handleLifecycleLoad(const ContextPtr& ctx, pluginbus::Envelope& req);
  Result<ReplyBody> handleConfigUpdate(const ContextPtr& ctx, pluginbus::Envelope& req);
  Result<ReplyBody> handleToolExecute(const ContextPtr& ctx, pluginbus::Envelope& req);
  Result<ReplyBody> handleHookExecute(const ContextPtr& ctx, pluginbus::Envelope& req);
  Result<ReplyBody> handleTransmissionSend(const ContextPtr& ctx, pluginbus::Envelope& req);
  void startPerception(PTPlugin* pt, const ContextPtr& request_ctx);

  // Host calls and records.
  // Whether the host granted the plugin-host extensions in the handshake.
  bool extensionsGranted() const;
  // kMethodPluginDescribe with the plugin's info, when the host granted the extensions and the
  // plugin has any; a failure is logged (the host serves all the same).
  void describe(const ContextPtr& ctx);
  Result<pluginbus::Envelope> callHost(const ContextPtr& ctx, std::string method,
                                       pluginbus::Payload params);
  // A registration call: without a connection ErrConnClosed, unwrapped; otherwise the errors of
  // encoding `params` and of the call, wrapped in `what`.
  Result<void> registrationCall(const ContextPtr& ctx, std::string method,
                                Result<pluginbus::Payload> params, std::string_view what);
  void setRegisteredToolNames(const std::vector<ToolDef>& defs);
  void clearRegisteredToolNames(const std::vector<std::string>& names);
  void addRegisteredHookIDs(const std::vector<HookDefinition>& defs);
  void clearRegisteredHookIDs(const std::vector<std::string>& ids);

  void taskStarted();
  void taskFinished();
  // Handshake gate: closed by ServeRW before the read loop starts, opened when hello has ended
  // (either way). Request and event tasks wait on it, bounded by their context; the context's
  // error when it ended first.
  void setHandshaking(bool handshaking);
  std::optional<Error> awaitHandshake(const ContextPtr& ctx) const;

  const std::shared_ptr<Plugin> plugin_;
  const std::string plugin_id_;
  const Logger log_;

  mutable std::mutex mu_;  // guards the members below, up to conn_mu_
  json::Object cfg_;
  std::vector<std::string> tool_names_;
  std::vector<std::string> hook_ids_;
  std::vector<std::string> caps_wanted_;
  std::vector<std::string> caps_granted_;
  PluginInfo plugin_info_;
  std::unordered_map<std::string, std::shared_ptr<InflightRequest>> running_;
  std::unordered_map<std::string, EventHandler> event_handlers_;
  ContextPtr service_ctx_;
  CancelFunc service_cancel_;
  std::shared_ptr<ByteStream> rw_;
  std::chrono::nanoseconds call_timeout_ = std::chrono::seconds(30);

  mutable std::shared_mutex conn_mu_;  // guards conn_
  std::shared_ptr<pluginbus::Conn> conn_;

  std::once_flag stop_once_;

  // Set before serving (SetServeLimits), read-only while serving.
  ServeLimits limits_;
  std::shared_ptr<MemoryBudget> memory_;
  std::unique_ptr<TaskPool> work_;
  std::unique_ptr<TaskPool> control_;
  // Answers requests withdrawn from a queue by a CANCEL: one thread, since those answers only
  // write a small frame each, and never the read loop, which must not block on a write.
  std::unique_ptr<TaskPool> answers_;

  struct TaskCount : Waitable {
    int running = 0;
  };
  const std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();

  struct Handshake : Waitable {
    bool in_progress = false;
  };
  const std::shared_ptr<Handshake> handshake_ = std::make_shared<Handshake>();
};

}  // namespace ovrin::pluginsdk
