// The Model Context Protocol served for one plugin, apart from any transport: what each message
// means, what a session of one client holds, and which of the plugin's tools a client sees.
//
// A transport (stdio in mcp.cpp; others may follow) reads messages, parses them, and hands each
// to Server::Handle with the Session of its client and an Exchange: where the answer to that one
// message goes, and the notifications about it while it runs (progress). A session's own
// notifications (list_changed, log records) go to the Outlet it was made with.
//
// What a client can do:
//  - initialize: the protocol version is negotiated (the client's when we serve it, else our
//    newest); we offer the capabilities tools (listChanged) and logging; serverInfo names the
//    plugin's ID, its title (when it gives one) and plugin-host's version; instructions are the
//    plugin's own, when it gives any. notifications/initialized and ping as MCP has them. Any
//    other request before initialize is refused with Invalid Request, except server/discover,
//    the probe of clients that also speak the stateless protocol revisions: it is Method not
//    found, so that they fall back to initialize.
//  - tools/list: the tools served (below), each with a JSON Schema made from its parameters, its
//    title and its hints (mcp_records.h), in one page: a cursor, which we never issue, is
//    Invalid Params. notifications/tools/list_changed follows every change of what tools/list
//    would answer.
//  - tools/call: the arguments are checked against the tool's parameters first
//    (pluginsdk/check_args.h); a problem is an error result naming the parameter, and nothing is
//    sent. Then "tool.execute" on the bus with the checked arguments; the tool result as its
//    MCP form (mcp_records.h), with the advice a person would read as the hint of a failure. A
//    tool that is not served is Invalid Params. A call that gets no tool result (the plugin did
//    not answer in time, exited, refused the call) is an error result too, with the reason as
//    its text: a tool call never fails as a call. While a call whose request carried a
//    progressToken runs, notifications/progress go out every ServerOptions::heartbeat with a
//    rising progress, so that a client whose time limit starts again on progress keeps waiting.
//    A plugin that reports its own progress for the call (pluginsdk/report.h) takes over from the
//    heartbeat: its progress, total and message are told instead, after the heartbeats already
//    sent (both values shifted by their count, so that the progress still rises; a value that
//    would not rise is left out). Its log lines for the call go to the calling client as
//    notifications/message with the tool's name added, at or above the session's level.
//  - notifications/cancelled: the call is withdrawn from the plugin with a CANCEL; its answer, if
//    one still comes, is not sent, nor is anything more about it (no progress, none of the
//    plugin's log lines for it), even while the plugin goes on working on it: a client that has
//    let go of a progress token takes progress for it as an error.
//  - logging/setLevel: the plugin's log records ("system.log") at or above the level go to the
//    client as notifications/message (info until the client sets a level).
// Calls run in parallel and each is answered exactly once (unless the client cancelled it). A
// message that is not a request or notification is Invalid Request, with id null when the id
// cannot be read. Ids are written back exactly as the client wrote them (an integer of any size,
// a string), and so are progress tokens.
//
// Tools served: those the plugin offers now, but never one it marks Internal, and only those the
// Filters let through. The same choice holds for tools/list, tools/call and list_changed.
//
// Threads: Handle may be called from any thread, for one session or several at once (a transport
// with one reader calls it from that reader). Answers are given by whichever thread ends a call
// (the host's read loop as the plugin's reply arrives, its timer for a time limit, the thread
// that cancels); progress by the server's heartbeat thread; ToolsChanged, PluginLog and
// CallReport run on the host's read loop. Exchanges and outlets must take messages from any
// thread. Locks: Server::mu_
// guards the sessions, the calls given progress and the tool view; Session::mu_ its own state;
// neither is held while a message is handed on, nor while the plugin is called.
// Ownership: the server and the sessions are shared; calls in flight hold their session and the
// server, so an answer that comes late never touches freed state. The host must outlive the
// server and every call it started (RunMcp waits for them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "plugin-host/host.h"
#include "plugin-host/mcp_records.h"

namespace ovrin::tools::mcp {

// Where the messages about one request go. Exactly one of Answer and Drop is called, once.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // A notification about the request while it runs. Once Answer or Drop has been called it is
  // dropped, so that nothing about a request follows its answer (transports check that as they
  // queue the message, after which the answer can only come later).
  virtual void Notify(std::string message) = 0;
  // The answer.
  virtual void Answer(std::string message) = 0;
  // No answer will come (a notification, or a call the client cancelled).
  virtual void Drop() = 0;
  // The client has let go of the request (it cancelled it): every later Notify is dropped,
  // though Answer or Drop still follows. Checked where a notification is queued, under the same
  // lock: once this has returned nothing more about the request is queued, and nothing waits
  // for it.
  virtual void Silence() = 0;
};

// Where a session's own notifications go (list_changed, log records). Any thread.
using Outlet = std::function<void(std::string message)>;

// Which of the plugin's tools are served. Names are the plugin's; Check refuses those it does not
// offer.
struct Filters {
  std::vector<std::string> only;     // --tools: none but these (empty: no such limit)
  std::vector<std::string> exclude;  // --exclude-tools: not these
  bool read_only = false;            // --read-only: only tools the plugin marks read-only

  bool empty() const { return only.empty() && exclude.empty() && !read_only; }
  // Why `tool` is not served ("" when it is).
  std::string Hides(const pluginsdk::ToolDef& tool, const pluginsdk::ToolInfo& info) const;
  // Every name in `only` and `exclude` must be one of `tools`. Error (a usage error):
  // `--tools: the plugin has no tool "x"; did you mean y?`.
  Result<void> Check(const std::vector<pluginsdk::ToolDef>& tools) const;
};

struct ServerOptions {
  std::string server_version;  // serverInfo.version: plugin-host's own
  Filters filters;
  // The advice a person would read about a failed result (AdviceFor), for the model too.
  std::function<std::optional<std::string>(const pluginsdk::ToolResult&)> advice;
  // How often a call that asked for progress hears of it while it runs.
  std::chrono::milliseconds heartbeat{500};
  // Calls one session may have in flight; the next ones get an error result saying so.
  size_t max_calls = 128;
};

class Server;
struct Running;

// The protocol state of one client: the negotiated version, whether it is initialized, its log
// level, and its calls in flight. All of a client's state is here, so that a transport with many
// clients holds one Session each, and a stateless protocol revision can make one per request.
class Session {
 public:
  // The negotiated version ("" before initialize).
  std::string Version() const;
  bool Initialized() const;
  // Whether the client may send batches now.
  bool AllowsBatches() const;

  // Ends serving this session: no more notifications; every call still running is withdrawn
  // from the plugin and answered with `why` ("cancelled: ..."), unless `why` is empty (the
  // plugin is gone, and its calls fail by themselves, saying so). A call that comes after (a
  // request that found the session just before it ended) is answered with `why` at once and
  // never sent.
  void End(const std::string& why);
  // Waits until no call of this session runs, at most `within`; true when none does.
  bool WaitForCalls(std::chrono::milliseconds within);

 private:
  friend class Server;
  struct State : Waitable {
    bool initialized = false;  // initialize answered
    bool ready = false;        // notifications/initialized received
    bool ending = false;       // no notifications any more
    std::string ended_because;  // End's `why`: what a call made after the end is answered
    std::string version;
    int log_rank = 1;  // info
    std::unordered_map<std::string, std::shared_ptr<Running>> calls;  // by RequestId::key
    size_t running = 0;  // calls started whose answer has not been given
  };

  explicit Session(Outlet outlet) : outlet_(std::move(outlet)) {}

  const Outlet outlet_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks the filters against the tools the plugin offers (their usage error), installs the
  // server as the host's watcher and starts the heartbeat thread. `plugin_gone` is called once
  // the plugin's output has ended (on the host's read loop, or at once when it already has).
  static Result<std::shared_ptr<Server>> Start(PluginHost* host, ServerOptions options,
                                               std::function<void()> plugin_gone);
  ~Server();

  // A new client, whose own notifications go to `outlet`.
  std::shared_ptr<Session> NewSession(Outlet outlet);

  // One message of `session`: `message` as parsed from `text` (its exact text: ids are taken from
  // there). The answer, if any, goes to `exchange`, now or later.
  void Handle(const std::shared_ptr<Session>& session, const json::Value& message,
              std::string_view text, const std::shared_ptr<Exchange>& exchange);

  // Stops the heartbeat and the host's reports to this server (idempotent). Calls still running
  // keep their answers.
  void Stop();

  // From the host's watcher (public for tests and transports): the plugin's tools changed; the
  // plugin sent a log record.
  void ToolsChanged();
  void PluginLog(const json::Object& record);

 private:
  struct ToolView;

  Server(PluginHost* host, ServerOptions options);

  void HandleRequest(const std::shared_ptr<Session>& s, const RequestId& id,
                     const std::string& method, const json::Value* params, std::string_view text,
                     const std::shared_ptr<Exchange>& exchange);
  void HandleNotification(const std::shared_ptr<Session>& s, const std::string& method,
                          const json::Value* params, std::string_view text);
  std::string Initialize(const std::shared_ptr<Session>& s, const json::Value* params,
                         std::optional<std::string>* refused);
  void CallTool(const std::shared_ptr<Session>& s, const RequestId& id, const json::Value* params,
                std::string_view text, const std::shared_ptr<Exchange>& exchange);
  // Takes the result over: a large one is released as its answer is made.
  void AnswerCall(const std::shared_ptr<Session>& s, const std::shared_ptr<Running>& run,
                  Result<pluginsdk::ToolResult> result);
  // What the plugin reports about a running call (pluginsdk/report.h), told to its client.
  void CallReport(const std::shared_ptr<Session>& s, const std::shared_ptr<Running>& run,
                  std::string_view method, const json::Object& params);
  // The tools as they are now (rebuilt when the plugin's tools have changed).
  std::shared_ptr<const ToolView> View();
  std::shared_ptr<const ToolView> BuildView(uint64_t generation) const;
  void Heartbeat();

  PluginHost* const host_;
  const ServerOptions options_;
  std::atomic<uint64_t> tools_generation_{0};  // bumped whenever the plugin's tools change

  std::mutex mu_;  // guards the members below
  std::condition_variable beat_cv_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Running>> beating_;  // calls that asked for progress
  std::shared_ptr<const ToolView> view_;
  std::string notified_list_;  // the tools/list answer the sessions last heard of

  std::thread heartbeat_;
};

}  // namespace ovrin::tools::mcp
