#include "plugin-host/mcp.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "plugin-host/call.h"
#include "plugin-host/mask.h"
#include "plugin-host/mcp_output.h"
#include "plugin-host/mcp_records.h"
#include "plugin-host/wake.h"
#include "pluginbus/framing.h"

namespace ovrin::tools {
namespace {

using mcp::LineOutput;
using pluginsdk::ToolResult;
using Clock = std::chrono::steady_clock;

// A message becomes one tool.execute frame, which carries at most 16 MiB; a longer line could
// never be served, so it is refused without being kept.
constexpr size_t kMaxMessageBytes = pluginbus::kMaxFrameBytes;
// Each call in flight is a thread in the plugin (its SDK runs every request on a task of its own)
// and an entry here. Clients run a handful at once; a runaway one gets error results instead.
constexpr size_t kMaxCallsInFlight = 128;
// Answers waiting for a client that reads slowly: beyond this whoever answers waits (the reader,
// or the host's read loop, which holds the plugin back in turn).
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
constexpr size_t kReadChunk = size_t{64} << 10;
// A line buffer grown past this for one long message is given back afterwards.
constexpr size_t kKeepLineCapacity = size_t{1} << 20;
// At the end: how long the answers still queued may take to reach the client (an MCP client
// closes our input and waits about 2 seconds before it sends SIGTERM), and how long cancelled
// calls may take to return (they return as soon as their CANCEL is written).
constexpr auto kFlushGrace = std::chrono::seconds(2);
constexpr auto kCallsEndWithin = std::chrono::seconds(5);

// The JSON text of a request id, as the key of the calls in flight: 7 and 7.0 read as the same
// number and key alike, "7" (a string) differently.
std::string IdKey(const json::Value& id) {
  auto text = json::Marshal(id);
  return text.ok() ? *text : std::string();
}

// The member `name` of a JSON-RPC object, matched exactly (the protocol's names are
// case-sensitive, unlike our bus records'), or nullptr.
const json::Value* Member(const json::Value& object, const char* name) {
  return json::FindExact(object, name);
}

std::string TraceText(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return std::string(line);
  json::Value masked = *v;
  MaskTokenMembers(masked);
  if (masked == *v) return std::string(line);
  auto text = json::Marshal(masked);
  return text.ok() ? *text : std::string(line);
}

// One tools/call in progress.
struct Running {
  json::Value id;
  std::string key;          // IdKey(id)
  bool structured = false;  // the answer carries structuredContent (the negotiated version)
  ContextPtr ctx;
  CancelFunc cancel;
  // Guarded by Session::mu:
  bool dropped = false;       // the client cancelled it: its answer is not sent
  std::string ended_because;  // serving ended under it: what its answer says instead
};

// The name and arguments of a tools/call.
struct ToolCall {
  std::string name;
  json::Object args;
};

// What the reader and the host's callbacks share; the callbacks hold it through shared_ptr.
// `host` is used by calls counted in `running`, which RunMcp waits for, and by the watcher, which
// runs on the host's read loop (joined by Stop).
struct Session : Waitable {
  Session(PluginHost* host, const McpOptions& options)
      : host(host),
        trace(options.trace),
        out(std::make_shared<LineOutput>(options.out_fd, kMaxQueuedBytes)) {}

  // Any thread: makes the reader look at stop and gone.
  void Wake() { wake.Wake(); }

  void Send(std::string message) {
    if (trace) host->Diag("mcp -> " + TraceText(message));
    (void)out->Send(std::move(message));
  }

  void Answer(const json::Value& id, std::string_view result_json) {
    Send(mcp::ResultMessage(id, result_json));
  }
  void Refuse(const json::Value& id, int code, std::string_view message) {
    Send(mcp::ErrorMessage(id, code, message));
  }

  // Ends a tools/call, on the thread that ended it on the bus: its answer (unless the client
  // cancelled it), its context, its place among the calls running.
  void AnswerCall(const std::shared_ptr<Running>& run, const Result<ToolResult>& result) {
    bool dropped = false;
    std::string ended_because;
    {
      std::lock_guard<std::mutex> g(mu);
      if (auto it = calls.find(run->key); it != calls.end() && it->second == run) calls.erase(it);
      dropped = run->dropped;
      ended_because = run->ended_because;
    }
    if (!dropped) {
      if (result) {
        Answer(run->id, mcp::CallToolResult(*result, run->structured));
      } else {
        Answer(run->id, mcp::CallErrorResult(!ended_because.empty()
                                                 ? ended_because
                                                 : "plugin-host: " + result.error().message()));
      }
    }
    run->cancel();  // releases the context
    std::lock_guard<std::mutex> g(mu);
    --running;
    cv.notify_all();
  }
  // Waits until no call runs, at most `within`; true when none does.
  bool WaitForCalls(std::chrono::milliseconds within, const std::shared_ptr<Session>& self) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), within);
    std::unique_lock<std::mutex> lock(mu);
    (void)ctx->WaitUntil(self, lock, [this] { return running == 0; });
    cancel();
    return running == 0;
  }

  PluginHost* const host;
  const bool trace;
  const std::shared_ptr<LineOutput> out;
  const WakePipe wake;            // wakes the reader
  std::atomic<bool> stop{false};  // a signal asked us to end
  std::atomic<bool> gone{false};  // the plugin's output ended
  std::atomic<uint64_t> tools_generation{0};  // bumped whenever the plugin's tools change

  // Guarded by mu:
  bool initialized = false;  // initialize answered
  bool ready = false;        // notifications/initialized received
  bool ending = false;       // serving is ending: no notifications any more
  std::string version;       // negotiated
  std::unordered_map<std::string, std::shared_ptr<Running>> calls;  // by IdKey
  size_t running = 0;  // calls started whose callback has not finished
};

// The reader's side: reads lines from the client and handles each. Only the main thread uses it.
class Server {
 public:
  Server(std::shared_ptr<Session> session, int in_fd) : s_(std::move(session)), in_fd_(in_fd) {}

  // Reads until the client closes its input, a signal, or the plugin's end.
  void Serve();
  // Ends serving (above); the exit status for RunMcp.
  int Finish(Interrupts* interrupts);

 private:
  void Feed(const char* data, size_t n);
  void LineEnded();
  void Handle(std::string_view line);
  void HandleRequest(const json::Value& id, const std::string& method, const json::Value* params);
  void HandleNotification(const std::string& method, const json::Value* params);
  void Initialize(const json::Value& id, const json::Value* params);
  void CallTool(const json::Value& id, const json::Value* params);
  // tools/call's parameters; nullopt once they have been refused.
  std::optional<ToolCall> ReadToolCall(const json::Value& id, const json::Value* params);
  bool KnownTool(const std::string& name);
  // A new call in the table of those running; nullptr once it has been refused (its id is in
  // use) or answered (too many run).
  std::shared_ptr<Running> Admit(const json::Value& id);

  const std::shared_ptr<Session> s_;
  const int in_fd_;
  std::string line_;         // the message read so far
  bool too_long_ = false;    // the message in progress passed the bound; skipping to its end
  uint64_t names_generation_ = ~uint64_t{0};
  std::unordered_set<std::string> names_;  // the plugin's tool names at names_generation_
};

void Server::Serve() {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    if (s_->stop.load() || s_->gone.load()) return;
    // No time limit of its own: every way this wait can end (input, its end, a signal, the
    // plugin's end) makes one of the two readable.
    const Waited waited = WaitForInput(in_fd_, s_->wake.fd());
    if (waited == Waited::kFailed) return;
    if (waited == Waited::kWoken) {
      s_->wake.Drain();
      continue;
    }
    const ssize_t n = ::read(in_fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // a broken input is a client gone
    }
    if (n == 0) {
      // A last message without its line feed is still a message.
      if (!line_.empty() || too_long_) LineEnded();
      return;
    }
    Feed(chunk.data(), static_cast<size_t>(n));
  }
}

void Server::Feed(const char* data, size_t n) {
  while (n > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', n));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - data) : n;
    if (!too_long_) {
      if (line_.size() + take > kMaxMessageBytes) {
        too_long_ = true;
        std::string().swap(line_);
      } else {
        line_.append(data, take);
      }
    }
    if (nl == nullptr) return;
    LineEnded();
    data += take + 1;
    n -= take + 1;
  }
}

void Server::LineEnded() {
  if (too_long_) {
    too_long_ = false;
    s_->Refuse(nullptr, mcp::kInvalidRequest,
               "Invalid Request: message longer than " + std::to_string(kMaxMessageBytes) +
                   " bytes");
    return;
  }
  std::string_view line(line_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r") != std::string_view::npos) Handle(line);
  line_.clear();
  if (line_.capacity() > kKeepLineCapacity) std::string().swap(line_);
}

void Server::Handle(std::string_view line) {
  if (s_->trace) s_->host->Diag("mcp <- " + TraceText(line));
  auto parsed = json::Parse(line);
  if (!parsed) {
    s_->Refuse(nullptr, mcp::kParseError, "Parse error: " + parsed.error().message());
    return;
  }
  const json::Value& msg = *parsed;
  if (!msg.is_object()) {
    s_->Refuse(nullptr, mcp::kInvalidRequest,
               msg.is_array() ? "Invalid Request: batches are not supported; send one message "
                                "per line"
                              : "Invalid Request: a message is a JSON object");
    return;
  }
  json::Value id = nullptr;
  const json::Value* id_member = Member(msg, "id");
  if (id_member != nullptr) {
    if (!id_member->is_string() && !id_member->is_number()) {
      s_->Refuse(nullptr, mcp::kInvalidRequest, "Invalid Request: id must be a string or a number");
      return;
    }
    id = *id_member;
  }
  const json::Value* method = Member(msg, "method");
  if (method == nullptr) {
    // An answer: we send the client no requests, so there is nothing waiting for it.
    if (Member(msg, "result") != nullptr || Member(msg, "error") != nullptr) return;
    s_->Refuse(id, mcp::kInvalidRequest, "Invalid Request: method is missing");
    return;
  }
  if (!method->is_string()) {
    s_->Refuse(id, mcp::kInvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  const json::Value* version = Member(msg, "jsonrpc");
  if (version == nullptr || *version != "2.0") {
    s_->Refuse(id, mcp::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    return;
  }
  const json::Value* params = Member(msg, "params");
  if (params != nullptr && params->is_null()) params = nullptr;
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    s_->Refuse(id, mcp::kInvalidRequest, "Invalid Request: params must be an object");
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (id_member == nullptr) {
    HandleNotification(name, params);
  } else {
    HandleRequest(id, name, params);
  }
}

void Server::HandleNotification(const std::string& method, const json::Value* params) {
  if (method == "notifications/initialized") {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->ready = true;
    return;
  }
  if (method == "notifications/cancelled") {
    const json::Value* request = params != nullptr && params->is_object()
                                     ? Member(*params, "requestId")
                                     : nullptr;
    if (request == nullptr || !(request->is_string() || request->is_number())) return;
    CancelFunc cancel;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      // A call that has already been answered is no longer here: nothing to do, as MCP wants.
      const auto it = s_->calls.find(IdKey(*request));
      if (it == s_->calls.end()) return;
      it->second->dropped = true;
      cancel = it->second->cancel;
    }
    cancel();  // the bus sends the plugin a CANCEL
    return;
  }
  // Other notifications (progress, roots changed, ...) ask nothing of a tools server.
}

void Server::HandleRequest(const json::Value& id, const std::string& method,
                           const json::Value* params) {
  if (method == "initialize") {
    Initialize(id, params);
    return;
  }
  if (method == "ping") {
    s_->Answer(id, "{}");
    return;
  }
  bool initialized = false;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    initialized = s_->initialized;
  }
  if (!initialized) {
    s_->Refuse(id, mcp::kInvalidRequest,
               "Invalid Request: the server is not initialized; send initialize first");
    return;
  }
  if (method == "tools/list") {
    s_->Answer(id, mcp::ToolsListResult(s_->host->CurrentTools()));
  } else if (method == "tools/call") {
    CallTool(id, params);
  } else {
    s_->Refuse(id, mcp::kMethodNotFound, "Method not found: " + method);
  }
}

void Server::Initialize(const json::Value& id, const json::Value* params) {
  const json::Value* requested = params != nullptr && params->is_object()
                                     ? Member(*params, "protocolVersion")
                                     : nullptr;
  if (requested == nullptr || !requested->is_string()) {
    s_->Refuse(id, mcp::kInvalidParams, "Invalid params: initialize needs protocolVersion");
    return;
  }
  std::string version = mcp::NegotiateVersion(requested->get_ref<const std::string&>());
  bool again = false;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    again = s_->initialized;
    if (!again) {
      s_->initialized = true;
      s_->version = version;
    }
  }
  if (again) {
    s_->Refuse(id, mcp::kInvalidRequest, "Invalid Request: initialize was already answered");
    return;
  }
  // The SDK's hello names no version of the plugin; a client still needs one.
  std::string plugin_version = s_->host->PluginVersion();
  if (plugin_version.empty()) plugin_version = "unknown";
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("protocolVersion");
  w.String(version);
  w.Key("capabilities");
  w.BeginObject();
  w.Key("tools");
  w.BeginObject();
  w.Key("listChanged");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  w.Key("serverInfo");
  w.BeginObject();
  w.Key("name");
  w.String(s_->host->PluginID());
  w.Key("version");
  w.String(plugin_version);
  w.EndObject();
  w.EndObject();
  s_->Answer(id, out);
}

bool Server::KnownTool(const std::string& name) {
  // The generation is read before the tools: a change after that bumps it again, and the next
  // call looks anew. The bump comes before the client hears of the change, so a call that
  // follows list_changed finds the new tools.
  const uint64_t generation = s_->tools_generation.load();
  if (generation != names_generation_) {
    names_.clear();
    for (const auto& t : s_->host->CurrentTools()) names_.insert(t.Name);
    names_generation_ = generation;
  }
  return names_.count(name) != 0;
}

void Server::CallTool(const json::Value& id, const json::Value* params) {
  std::optional<ToolCall> call = ReadToolCall(id, params);
  if (!call) return;
  if (!KnownTool(call->name)) {
    s_->Refuse(id, mcp::kInvalidParams, "Unknown tool: " + call->name);
    return;
  }
  std::shared_ptr<Running> run = Admit(id);
  if (!run) return;
  // The answer is written by whichever thread ends the call: most often the host's read loop as
  // the plugin's reply arrives, so that no thread waits for it and none is handed the reply.
  s_->host->ExecuteAsync(run->ctx, std::move(call->name), std::move(call->args),
                         [s = s_, run](Result<ToolResult> result) { s->AnswerCall(run, result); });
}

std::optional<ToolCall> Server::ReadToolCall(const json::Value& id, const json::Value* params) {
  const json::Value* name = params != nullptr && params->is_object() ? Member(*params, "name")
                                                                      : nullptr;
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    s_->Refuse(id, mcp::kInvalidParams, "Invalid params: name must be the name of a tool");
    return std::nullopt;
  }
  ToolCall call{name->get<std::string>(), {}};
  if (const json::Value* a = Member(*params, "arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) {
      s_->Refuse(id, mcp::kInvalidParams, "Invalid params: arguments must be an object");
      return std::nullopt;
    }
    call.args = a->get<json::Object>();
  }
  return call;
}

std::shared_ptr<Running> Server::Admit(const json::Value& id) {
  auto run = std::make_shared<Running>();
  run->id = id;
  run->key = IdKey(id);
  std::tie(run->ctx, run->cancel) = Context::WithCancel(Context::Background());
  bool duplicate = false;
  bool busy = false;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    duplicate = s_->calls.count(run->key) != 0;
    busy = s_->calls.size() >= kMaxCallsInFlight;
    if (!duplicate && !busy) {
      s_->calls.emplace(run->key, run);
      ++s_->running;
    }
    run->structured = mcp::HasStructuredContent(s_->version);
  }
  if (duplicate) {
    s_->Refuse(id, mcp::kInvalidRequest,
               "Invalid Request: id " + run->key + " belongs to a call still in progress");
  } else if (busy) {
    s_->Answer(id, mcp::CallErrorResult("plugin-host: " + std::to_string(kMaxCallsInFlight) +
                                        " tool calls are already running; try again when one "
                                        "has finished"));
  } else {
    return run;
  }
  run->cancel();
  return nullptr;
}

int Server::Finish(Interrupts* interrupts) {
  const bool gone = s_->gone.load();
  const bool interrupted = interrupts != nullptr && interrupts->Interrupted();
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->ending = true;
    // When the plugin is gone its calls fail by themselves, and say why.
    if (!gone) {
      for (auto& [key, run] : s_->calls) {
        run->ended_because = interrupted ? "cancelled: plugin-host was interrupted"
                                         : "cancelled: the client closed its input";
        cancels.push_back(run->cancel);
      }
    }
  }
  for (const auto& cancel : cancels) cancel();
  const bool calls_done = s_->WaitForCalls(kCallsEndWithin, s_);
  (void)s_->out->Finish(Clock::now() + kFlushGrace);

  PluginHost& host = *s_->host;
  host.Watch({});
  if (interrupts != nullptr) interrupts->ClearCancel();

  int status = interrupted ? kExitInterrupted : kExitOK;
  if (gone || !calls_done) {
    // A call still running can only be one whose answer waits for a client that does not read,
    // or whose request waits for a plugin that does not read: the output has given up by now,
    // and Stop closes the plugin's input and ends every call that is left.
    auto stopped = host.Stop();
    if (!calls_done && !s_->WaitForCalls(kCallsEndWithin, s_)) {
      PrintErr(&host.redactor(), "tool calls did not end; stopping now");
      std::_Exit(kExitPluginFailed);
    }
    if (gone) {
      std::string why;
      if (auto stray = host.StrayOutputError("while serving")) {
        why = stray->message();
      } else if (!stopped) {
        why = stopped.error().message();
      } else {
        why = "plugin exited while serving (" + *stopped + ")";
      }
      const std::string last = host.LastStderrLine();
      if (!last.empty()) why += "; its last line on standard error: " + last;
      PrintErr(&host.redactor(), why);
      status = kExitPluginFailed;
    }
  }
  return status;
}

}  // namespace

int RunMcp(PluginHost& host, Interrupts* interrupts, const McpOptions& options) {
  auto session = std::make_shared<Session>(&host, options);
  std::weak_ptr<Session> weak = session;
  host.Watch({
      .tools_changed =
          [weak] {
            auto s = weak.lock();
            if (!s) return;
            s->tools_generation.fetch_add(1);
            {
              std::lock_guard<std::mutex> g(s->mu);
              // Before initialized a client learns of the tools by listing them; at the end the
              // plugin unregisters them, which is no news to anyone.
              if (!s->ready || s->ending) return;
            }
            s->Send(mcp::NotificationMessage("notifications/tools/list_changed"));
          },
      .plugin_gone =
          [weak] {
            if (auto s = weak.lock()) {
              s->gone.store(true);
              s->Wake();
            }
          },
  });
  if (interrupts != nullptr) {
    interrupts->SetCancel([weak] {
      if (auto s = weak.lock()) {
        s->stop.store(true);
        // The reader may be the one writing to a client that does not read.
        s->out->GiveUpAt(Clock::now() + kFlushGrace);
        s->Wake();
      }
    });
  }
  Server server(session, options.in_fd);
  server.Serve();
  return server.Finish(interrupts);
}

}  // namespace ovrin::tools
