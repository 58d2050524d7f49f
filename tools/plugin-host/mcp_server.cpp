// The MCP server: messages, sessions, the tools served, calls, progress and log records.
#include "plugin-host/mcp_server.h"

#include <algorithm>
#include <tuple>

#include "common/strings.h"
#include "pluginsdk/check_args.h"
#include "pluginsdk/report.h"

namespace ovrin::tools::mcp {

using pluginsdk::ToolDef;
using pluginsdk::ToolInfo;
using pluginsdk::ToolResult;
using Clock = std::chrono::steady_clock;

// One tools/call in progress.
struct Running {
  RequestId id;
  std::string tool;
  bool structured = false;  // the answer carries structuredContent (the negotiated version)
  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<Exchange> exchange;
  std::string progress_token;  // its text as the client wrote it; "" when it asked for none
  Clock::time_point started;
  // The progress told so far. Guarded by report_mu, which is held while a notification is handed
  // to the exchange (which queues it; over stdio the thread that finds no one writing also writes
  // it out), so that the heartbeat and the plugin's own reports reach the client in the order of
  // their rising values.
  std::mutex report_mu;
  double progress = 0;
  // Once the plugin reports progress itself, the heartbeat stops for the call and the plugin's
  // values are told, after the heartbeats already sent (base): every value still rises.
  bool plugin_reports = false;
  double base = 0;
  // Guarded by Session::State::mu:
  bool dropped = false;       // the client cancelled it: its answer is not sent (nor anything)
  std::string ended_because;  // serving ended under it: what its answer says instead
};

struct Server::ToolView {
  uint64_t generation = 0;
  std::string list;         // the result of tools/list
  std::string list_before;  // the same for a session of a version before 2025-06-18
  struct Entry {
    ToolDef def;
    std::string hidden;  // why it is not served; "" when it is
  };
  std::unordered_map<std::string, Entry> tools;
};

namespace {

// Why an Internal tool is not served: the client is told only that there is no such tool.
constexpr char kInternal[] = "internal";

const json::Value* Member(const json::Value& object, const char* name) {
  return json::FindExact(object, name);
}

// The JSON text of a value whose own text was not found (it always is, in a parsed message).
std::string TextOf(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? std::move(*text) : std::string("null");
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// ---- Filters ------------------------------------------------------------------------------------

std::string Filters::Hides(const ToolDef& tool, const ToolInfo& info) const {
  if (!only.empty() && std::find(only.begin(), only.end(), tool.Name) == only.end()) {
    return "not served: plugin-host mcp --tools names the tools served";
  }
  if (std::find(exclude.begin(), exclude.end(), tool.Name) != exclude.end()) {
    return "not served: plugin-host mcp --exclude-tools leaves it out";
  }
  if (read_only && info.Annotations.ReadOnlyHint != true) {
    return "not served: plugin-host mcp --read-only serves only the tools the plugin marks "
           "read-only";
  }
  return "";
}

Result<void> Filters::Check(const std::vector<ToolDef>& tools) const {
  std::vector<std::string> names;
  for (const ToolDef& t : tools) names.push_back(t.Name);
  for (const auto& [option, list] : {std::pair{"--tools", &only}, std::pair{"--exclude-tools", &exclude}}) {
    for (const std::string& name : *list) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      std::string msg = std::string(option) + ": the plugin has no tool " + Quote(name);
      if (auto near = pluginsdk::Suggest(name, names)) {
        msg += "; did you mean " + *near + "?";
      } else {
        msg += "; `plugin-host tools` lists the " + std::to_string(names.size()) + " it has";
      }
      return UsageError(msg);
    }
  }
  return Ok();
}

// ---- Session ------------------------------------------------------------------------------------

std::string Session::Version() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->version;
}

bool Session::Initialized() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->initialized;
}

bool Session::AllowsBatches() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->initialized && mcp::AllowsBatches(state_->version);
}

void Session::End(const std::string& why) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->ending = true;
    state_->ended_because = why;
    if (!why.empty()) {
      for (auto& [key, run] : state_->calls) {
        run->ended_because = why;
        cancels.push_back(run->cancel);
      }
    }
  }
  for (const auto& cancel : cancels) cancel();
}

bool Session::WaitForCalls(std::chrono::milliseconds within) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), within);
  std::unique_lock<std::mutex> lock(state_->mu);
  (void)ctx->WaitUntil(state_, lock, [this] { return state_->running == 0; });
  cancel();
  return state_->running == 0;
}

// ---- Server -------------------------------------------------------------------------------------

Server::Server(PluginHost* host, ServerOptions options)
    : host_(host), options_(std::move(options)) {}

Result<std::shared_ptr<Server>> Server::Start(PluginHost* host, ServerOptions options,
                                              std::function<void()> plugin_gone) {
  RETURN_IF_ERROR(options.filters.Check(host->CurrentTools()));
  std::shared_ptr<Server> server(new Server(host, std::move(options)));
  std::weak_ptr<Server> weak = server;
  host->Watch({
      .tools_changed =
          [weak] {
            if (auto s = weak.lock()) s->ToolsChanged();
          },
      .plugin_gone = std::move(plugin_gone),
      .log =
          [weak](const json::Object& record) {
            if (auto s = weak.lock()) s->PluginLog(record);
          },
  });
  // The first view is built once the watcher is in place, the way every later one is: a change
  // that comes in between is then seen, not lost behind a view built before it. No session exists
  // yet, so no one is told.
  server->ToolsChanged();
  server->heartbeat_ = std::thread([raw = server.get()] { raw->Heartbeat(); });
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    stopped_ = true;
    beat_cv_.notify_all();
  }
  host_->Watch({});
  if (heartbeat_.joinable() && heartbeat_.get_id() != std::this_thread::get_id()) heartbeat_.join();
}

std::shared_ptr<Session> Server::NewSession(Outlet outlet) {
  std::shared_ptr<Session> s(new Session(std::move(outlet)));
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  sessions_.push_back(s);
  return s;
}

std::shared_ptr<const Server::ToolView> Server::BuildView(uint64_t generation) const {
  auto view = std::make_shared<ToolView>();
  view->generation = generation;
  std::map<std::string, ToolInfo> info;
  std::vector<ToolDef> defs = host_->CurrentTools(&info);
  static const ToolInfo kNone;
  std::vector<ToolDef> served;
  for (ToolDef& def : defs) {
    const auto it = info.find(def.Name);
    std::string hidden =
        def.Internal ? kInternal : options_.filters.Hides(def, it != info.end() ? it->second : kNone);
    if (hidden.empty()) served.push_back(def);
    std::string name = def.Name;
    view->tools.insert_or_assign(std::move(name), ToolView::Entry{std::move(def), std::move(hidden)});
  }
  view->list = ToolsListResult(served, info);
  view->list_before = ToolsListResult(served, info, "2025-03-26");
  return view;
}

std::shared_ptr<const Server::ToolView> Server::View() {
  // The generation is read before the tools: a change after that bumps it again, and the next
  // look builds anew. The bump comes before a client hears of the change, so a call that follows
  // list_changed finds the new tools.
  const uint64_t generation = tools_generation_.load();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (view_ && view_->generation >= generation) return view_;
  }
  auto fresh = BuildView(generation);
  std::lock_guard<std::mutex> g(mu_);
  if (!view_ || view_->generation < fresh->generation) view_ = fresh;
  return view_;
}

void Server::ToolsChanged() {
  tools_generation_.fetch_add(1);
  auto view = View();
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A change the filters hide from every client is no news to them.
    if (view->list == notified_list_) return;
    notified_list_ = view->list;
    sessions = sessions_;
  }
  const std::string changed = NotificationMessage("notifications/tools/list_changed");
  for (const auto& weak : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    {
      std::lock_guard<std::mutex> g(s->state_->mu);
      // Before initialized a client learns of the tools by listing them; at the end the plugin
      // unregisters them, which is no news to anyone.
      if (!s->state_->ready || s->state_->ending) continue;
    }
    s->outlet_(changed);
  }
}

void Server::PluginLog(const json::Object& record) {
  json::Object data = record;
  std::string given_level;
  if (auto it = data.find("level"); it != data.end()) {
    if (it->second.is_string()) given_level = it->second.get<std::string>();
    data.erase(it);
  }
  const std::string level = LogLevelOf(given_level);
  const int rank = LogLevelRank(level).value_or(1);
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> g(mu_);
    sessions = sessions_;
  }
  std::string message;
  for (const auto& weak : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    {
      std::lock_guard<std::mutex> g(s->state_->mu);
      if (!s->state_->ready || s->state_->ending || rank < s->state_->log_rank) continue;
    }
    if (message.empty()) message = LogMessage(level, host_->PluginID(), json::Value(data));
    s->outlet_(message);
  }
}

void Server::Heartbeat() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    if (beating_.empty()) {
      // Nothing asked for progress: sleep until a call does, or Stop.
      beat_cv_.wait(lock, [this] { return stopped_ || !beating_.empty(); });
      continue;
    }
    if (beat_cv_.wait_for(lock, options_.heartbeat, [this] { return stopped_; })) break;
    std::vector<std::shared_ptr<Running>> calls = beating_;
    lock.unlock();
    const auto now = Clock::now();
    for (const auto& run : calls) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - run->started).count();
      std::lock_guard<std::mutex> g(run->report_mu);
      if (run->plugin_reports) continue;
      run->progress += 1;
      run->exchange->Notify(ProgressMessage(
          run->progress_token, static_cast<int64_t>(run->progress),
          run->tool + ": waiting for the plugin's answer (" + std::to_string(seconds) + " s)"));
    }
    lock.lock();
  }
}

// ---- Messages -----------------------------------------------------------------------------------

void Server::Handle(const std::shared_ptr<Session>& s, const json::Value& msg,
                    std::string_view text, const std::shared_ptr<Exchange>& exchange) {
  const auto refuse = [&](const RequestId& id, int code, std::string_view message) {
    exchange->Answer(ErrorMessage(id, code, message));
  };
  if (!msg.is_object()) {
    refuse(RequestId::Null(), kInvalidRequest, "Invalid Request: a message is a JSON object");
    return;
  }
  RequestId id = RequestId::Null();
  const json::Value* id_member = Member(msg, "id");
  if (id_member != nullptr) {
    if (!id_member->is_string() && !id_member->is_number()) {
      refuse(RequestId::Null(), kInvalidRequest,
             "Invalid Request: id must be a string or a number");
      return;
    }
    const std::optional<std::string_view> id_text = MemberText(text, "id");
    id = RequestId::Of(*id_member, id_text ? *id_text : TextOf(*id_member));
  }
  const json::Value* method = Member(msg, "method");
  if (method == nullptr) {
    // An answer: we send the client no requests, so there is nothing waiting for it.
    if (Member(msg, "result") != nullptr || Member(msg, "error") != nullptr) {
      exchange->Drop();
      return;
    }
    refuse(id, kInvalidRequest, "Invalid Request: method is missing");
    return;
  }
  if (!method->is_string()) {
    refuse(id, kInvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  const json::Value* version = Member(msg, "jsonrpc");
  if (version == nullptr || *version != "2.0") {
    refuse(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    return;
  }
  const json::Value* params = Member(msg, "params");
  if (params != nullptr && params->is_null()) params = nullptr;
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    refuse(id, kInvalidRequest, "Invalid Request: params must be an object");
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (id_member == nullptr) {
    HandleNotification(s, name, params, text);
    exchange->Drop();
  } else {
    HandleRequest(s, id, name, params, text, exchange);
  }
}

void Server::HandleNotification(const std::shared_ptr<Session>& s, const std::string& method,
                                const json::Value* params, std::string_view text) {
  if (method == "notifications/initialized") {
    std::lock_guard<std::mutex> g(s->state_->mu);
    s->state_->ready = true;
    return;
  }
  if (method == "notifications/cancelled") {
    const json::Value* request = params != nullptr && params->is_object()
                                     ? Member(*params, "requestId")
                                     : nullptr;
    if (request == nullptr || !(request->is_string() || request->is_number())) return;
    std::optional<std::string_view> request_text;
    if (auto params_text = MemberText(text, "params")) {
      request_text = MemberText(*params_text, "requestId");
    }
    const std::string key =
        RequestId::Of(*request, request_text ? *request_text : TextOf(*request))
            .key;
    std::shared_ptr<Running> run;
    {
      std::lock_guard<std::mutex> g(s->state_->mu);
      // A call that has already been answered is no longer here: nothing to do, as MCP wants.
      const auto it = s->state_->calls.find(key);
      if (it == s->state_->calls.end()) return;
      it->second->dropped = true;
      run = it->second;
    }
    // Silenced before it is withdrawn: until then the plugin's reports about it still come in,
    // and the heartbeat may be telling its progress right now. The exchange drops what comes
    // after this where it queues, so nothing here waits for the heartbeat's lock, which is held
    // while a notification is handed on (a write to the client, over stdio).
    run->exchange->Silence();
    if (!run->progress_token.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      std::erase(beating_, run);
    }
    run->cancel();  // the bus sends the plugin a CANCEL
    return;
  }
  // Other notifications (progress, roots changed, ...) ask nothing of a tools server.
}

void Server::HandleRequest(const std::shared_ptr<Session>& s, const RequestId& id,
                           const std::string& method, const json::Value* params,
                           std::string_view text, const std::shared_ptr<Exchange>& exchange) {
  const auto answer = [&](std::string_view result) {
    exchange->Answer(ResultMessage(id, result));
  };
  const auto refuse = [&](int code, std::string_view message) {
    exchange->Answer(ErrorMessage(id, code, message));
  };
  if (method == "initialize") {
    std::optional<std::string> refused;
    std::string result = Initialize(s, params, &refused);
    if (refused) {
      refuse(refused->rfind("Invalid params", 0) == 0 ? kInvalidParams : kInvalidRequest, *refused);
    } else {
      answer(result);
    }
    return;
  }
  if (method == "ping") {
    answer("{}");
    return;
  }
  if (method == "server/discover") {
    // The stateless revisions' probe: not served yet, and Method not found is what tells a
    // client that speaks both to fall back to initialize.
    refuse(kMethodNotFound, "Method not found: " + method);
    return;
  }
  if (!s->Initialized()) {
    refuse(kInvalidRequest, "Invalid Request: the server is not initialized; send initialize first");
    return;
  }
  if (method == "tools/list") {
    if (params != nullptr && params->is_object()) {
      const json::Value* cursor = Member(*params, "cursor");
      if (cursor != nullptr && !cursor->is_null()) {
        // Every list is one page: no cursor was ever issued.
        refuse(kInvalidParams, "Invalid params: unknown cursor (tools/list answers in one page)");
        return;
      }
    }
    const auto view = View();
    answer(HasStructuredContent(s->Version()) ? view->list : view->list_before);
  } else if (method == "tools/call") {
    CallTool(s, id, params, text, exchange);
  } else if (method == "logging/setLevel") {
    const json::Value* level =
        params != nullptr && params->is_object() ? Member(*params, "level") : nullptr;
    const std::optional<int> rank =
        level != nullptr && level->is_string() ? LogLevelRank(level->get_ref<const std::string&>())
                                               : std::nullopt;
    if (!rank) {
      refuse(kInvalidParams, "Invalid params: level must be one of " + JoinNames(LogLevels()));
      return;
    }
    {
      std::lock_guard<std::mutex> g(s->state_->mu);
      s->state_->log_rank = *rank;
    }
    answer("{}");
  } else {
    refuse(kMethodNotFound, "Method not found: " + method);
  }
}

std::string Server::Initialize(const std::shared_ptr<Session>& s, const json::Value* params,
                               std::optional<std::string>* refused) {
  const json::Value* requested = params != nullptr && params->is_object()
                                     ? Member(*params, "protocolVersion")
                                     : nullptr;
  if (requested == nullptr || !requested->is_string()) {
    *refused = "Invalid params: initialize needs protocolVersion";
    return {};
  }
  std::string version = NegotiateVersion(requested->get_ref<const std::string&>());
  {
    std::lock_guard<std::mutex> g(s->state_->mu);
    if (s->state_->initialized) {
      *refused = "Invalid Request: initialize was already answered";
      return {};
    }
    s->state_->initialized = true;
    s->state_->version = version;
  }
  const pluginsdk::PluginInfo info = host_->PluginInfo();
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("protocolVersion");
  w.String(version);
  w.Key("capabilities");
  w.BeginObject();
  w.Key("logging");
  w.BeginObject();
  w.EndObject();
  w.Key("tools");
  w.BeginObject();
  w.Key("listChanged");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  w.Key("serverInfo");
  w.BeginObject();
  w.Key("name");
  w.String(host_->PluginID());
  if (!info.Title.empty()) {
    w.Key("title");
    w.String(info.Title);
  }
  w.Key("version");
  w.String(options_.server_version);
  w.EndObject();
  if (!info.Instructions.empty()) {
    w.Key("instructions");
    w.String(info.Instructions);
  }
  w.EndObject();
  return out;
}

void Server::CallTool(const std::shared_ptr<Session>& s, const RequestId& id,
                      const json::Value* params, std::string_view text,
                      const std::shared_ptr<Exchange>& exchange) {
  const auto refuse = [&](int code, std::string_view message) {
    exchange->Answer(ErrorMessage(id, code, message));
  };
  const json::Value* name_member =
      params != nullptr && params->is_object() ? Member(*params, "name") : nullptr;
  if (name_member == nullptr || !name_member->is_string() ||
      name_member->get_ref<const std::string&>().empty()) {
    refuse(kInvalidParams, "Invalid params: name must be the name of a tool");
    return;
  }
  const std::string& name = name_member->get_ref<const std::string&>();
  json::Object args;
  if (const json::Value* a = Member(*params, "arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) {
      refuse(kInvalidParams, "Invalid params: arguments must be an object");
      return;
    }
    args = a->get<json::Object>();
  }

  const auto view = View();
  const auto tool = view->tools.find(name);
  if (tool == view->tools.end() || tool->second.hidden == kInternal) {
    refuse(kInvalidParams, "Unknown tool: " + name);
    return;
  }
  if (!tool->second.hidden.empty()) {
    refuse(kInvalidParams, "Unknown tool: " + name + " (" + tool->second.hidden + ")");
    return;
  }

  const bool structured = HasStructuredContent(s->Version());
  // Checked before anything is sent: a model learns which parameter was wrong, and the plugin is
  // never handed what its tool does not declare.
  auto checked = pluginsdk::CheckArgs(tool->second.def.Parameters, std::move(args),
                                      {.tool = name, .required = true});
  if (!checked) {
    json::Object detail;
    if (const auto* problem = pluginsdk::ArgProblemOf(checked.error())) {
      detail.emplace("parameter", problem->param);
    }
    exchange->Answer(
        ResultMessage(id, CallErrorResult(checked.error().message(), structured, detail)));
    return;
  }

  auto run = std::make_shared<Running>();
  run->id = id;
  run->tool = name;
  run->structured = structured;
  run->exchange = exchange;
  run->started = Clock::now();
  if (const json::Value* meta = Member(*params, "_meta"); meta != nullptr && meta->is_object()) {
    const json::Value* token = Member(*meta, "progressToken");
    if (token != nullptr && (token->is_string() || token->is_number())) {
      std::optional<std::string_view> token_text;
      if (auto p = MemberText(text, "params")) {
        if (auto m = MemberText(*p, "_meta")) token_text = MemberText(*m, "progressToken");
      }
      run->progress_token = token_text ? std::string(*token_text) : TextOf(*token);
    }
  }
  std::tie(run->ctx, run->cancel) = Context::WithCancel(Context::Background());
  bool duplicate = false;
  bool busy = false;
  std::string ended;
  {
    std::lock_guard<std::mutex> g(s->state_->mu);
    ended = s->state_->ended_because;
    duplicate = s->state_->calls.count(id.key) != 0;
    busy = s->state_->calls.size() >= options_.max_calls;
    if (ended.empty() && !duplicate && !busy) {
      s->state_->calls.emplace(id.key, run);
      ++s->state_->running;
    }
  }
  if (!ended.empty() || duplicate || busy) {
    run->cancel();
    if (!ended.empty()) {
      // The session ended as this call came in: End could not withdraw it, nor will anything
      // else; sent now, it would run to its end for no one.
      exchange->Answer(ResultMessage(id, CallErrorResult(ended, structured)));
    } else if (duplicate) {
      refuse(kInvalidRequest,
             "Invalid Request: id " + id.text + " belongs to a call still in progress");
    } else {
      exchange->Answer(ResultMessage(
          id, CallErrorResult("plugin-host: " + std::to_string(options_.max_calls) +
                                  " tool calls are already running; try again when one has "
                                  "finished",
                              structured)));
    }
    return;
  }
  if (!run->progress_token.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    beating_.push_back(run);
    beat_cv_.notify_all();
  }
  // The answer is written by whichever thread ends the call: most often the host's read loop as
  // the plugin's reply arrives, so that no thread waits for it and none is handed the reply.
  host_->ExecuteAsync(
      run->ctx, name, std::move(*checked),
      [self = shared_from_this(), s, run](Result<ToolResult> result) {
        self->AnswerCall(s, run, std::move(result));
      },
      [weak = weak_from_this(), s, run](std::string_view method, const json::Object& params) {
        if (auto self = weak.lock()) self->CallReport(s, run, method, params);
      });
}

void Server::CallReport(const std::shared_ptr<Session>& s, const std::shared_ptr<Running>& run,
                        std::string_view method, const json::Object& params) {
  if (method == pluginsdk::kMethodCallLog) {
    json::Object data = params;
    std::string given_level;
    if (auto it = data.find("level"); it != data.end()) {
      if (it->second.is_string()) given_level = it->second.get<std::string>();
      data.erase(it);
    }
    const std::string level = LogLevelOf(given_level);
    {
      std::lock_guard<std::mutex> g(s->state_->mu);
      if (LogLevelRank(level).value_or(1) < s->state_->log_rank) return;
    }
    data.emplace("tool", run->tool);
    run->exchange->Notify(LogMessage(level, host_->PluginID(), json::Value(std::move(data))));
    return;
  }
  if (run->progress_token.empty()) return;
  const auto value = params.find("progress");
  if (value == params.end() || !value->second.is_number()) return;
  const double progress = value->second.get<double>();
  std::optional<double> total;
  if (auto t = params.find("total"); t != params.end() && t->second.is_number()) {
    total = t->second.get<double>();
  }
  std::string message;
  if (auto m = params.find("message"); m != params.end() && m->second.is_string()) {
    message = m->second.get<std::string>();
  }
  std::lock_guard<std::mutex> g(run->report_mu);
  if (!run->plugin_reports) {
    run->plugin_reports = true;
    run->base = run->progress;
  }
  const double told = run->base + progress;
  // A value that does not rise would break the client's rule: it is left out.
  if (!(told > run->progress)) return;
  run->progress = told;
  if (total) *total += run->base;
  run->exchange->Notify(ProgressMessage(run->progress_token, told, total, message));
}

void Server::AnswerCall(const std::shared_ptr<Session>& s, const std::shared_ptr<Running>& run,
                        Result<ToolResult> result) {
  bool dropped = false;
  std::string ended_because;
  {
    std::lock_guard<std::mutex> g(s->state_->mu);
    if (auto it = s->state_->calls.find(run->id.key); it != s->state_->calls.end() &&
                                                      it->second == run) {
      s->state_->calls.erase(it);
    }
    dropped = run->dropped;
    ended_because = run->ended_because;
  }
  if (!run->progress_token.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase(beating_, run);
  }
  if (dropped) {
    run->exchange->Drop();
  } else if (result) {
    std::string hint;
    if (!result->Success && options_.advice) hint = options_.advice(*result).value_or("");
    run->exchange->Answer(
        CallToolResultMessage(run->id, std::move(*result), run->structured, hint));
  } else {
    run->exchange->Answer(ResultMessage(
        run->id, CallErrorResult(!ended_because.empty() ? ended_because
                                                        : "plugin-host: " + result.error().message(),
                                 run->structured)));
  }
  run->cancel();  // releases the context
  std::lock_guard<std::mutex> g(s->state_->mu);
  --s->state_->running;
  s->state_->cv.notify_all();
}

}  // namespace ovrin::tools::mcp
