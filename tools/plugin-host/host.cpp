#include "plugin-host/host.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "common/stream.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "plugin-host/render.h"
#include "pluginsdk/params.h"
#include "pluginsdk/report.h"

namespace ovrin::tools {

using pluginbus::Envelope;
using pluginbus::EnvelopeDirection;
using pluginbus::NewErrorReply;
using pluginbus::NewResponse;
using pluginsdk::ToolDef;
using pluginsdk::ToolResult;

namespace {

constexpr size_t kStderrTailLines = 20;
// A plugin that writes without line breaks is relayed in lines of at most this much, so what the
// relay holds stays bounded whatever the plugin writes.
constexpr size_t kStderrLineBytes = 16 << 10;
constexpr auto kRelayPoll = std::chrono::milliseconds(100);

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

Timestamp NowUTC() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  Timestamp t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

// A record as a payload, written by its member table (its members in their declared order).
// Errors come only from values that cannot be written (a number that is not finite).
template <class R>
Result<pluginbus::Payload> RecordPayload(const R& record) {
  std::string text;
  json::Writer w(&text);
  Write(w, record);
  RETURN_IF_ERROR(w.status());
  return pluginbus::Payload(pluginbus::RawJSON{std::move(text)});
}

json::Value ParamsOf(const Envelope& e) {
  if (!e.Params) return json::Value::object();
  auto v = pluginbus::PayloadValue(*e.Params);
  return v.ok() ? std::move(*v) : json::Value::object();
}

// A list of tool definitions under `key` of a JSON object; entries that do not read are skipped
// (the listing is for a person; the plugin's own reply is what counts).
std::vector<ToolDef> ToolsUnder(const json::Value& v, const char* key) {
  std::vector<ToolDef> out;
  const json::Value* list = json::FindMember(v, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    ToolDef def;
    if (pluginsdk::Read(item, def).ok()) out.push_back(std::move(def));
  }
  return out;
}

Error PluginLostError(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<const PluginLost>());
}

std::optional<Error> StrayOutputOf(const ChildStream& stream, const std::string& when) {
  const std::string text = stream.StrayOutput();
  if (text.empty()) return std::nullopt;
  return Error("plugin wrote text on its standard output " + when +
               ", where only frames may go (it must log to standard error); it began with " +
               Quote(text));
}

}  // namespace

const Error& ErrInterrupted() {
  static const Error* e = new Error("interrupted");
  return *e;
}

Error UsageError(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<const UsageProblem>());
}

bool IsUsageError(const Error& err) { return err.detail<UsageProblem>() != nullptr; }

bool IsPluginLost(const Error& err) { return err.detail<PluginLost>() != nullptr; }

std::chrono::milliseconds DefaultCallLimit(const json::Object& config) {
  // The plugin's own reading of the setting: a positive number (its whole seconds), or a text
  // holding one; anything else means its default.
  double seconds = 0;
  if (const auto it = config.find("timeout"); it != config.end()) {
    if (it->second.is_number()) {
      seconds = it->second.get<double>();
    } else if (it->second.is_string()) {
      const std::string text(TrimSpace(it->second.get_ref<const std::string&>()));
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (!text.empty() && end == text.c_str() + text.size()) seconds = v;
    }
  }
  seconds = std::trunc(seconds);
  // Past a day the sum would only overflow; nobody waits that long for one call.
  constexpr double kDay = 86400;
  if (!(seconds >= 1)) seconds = static_cast<double>(kDefaultServiceTimeout.count());
  if (seconds > kDay) seconds = kDay;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000) + kCallLimitMargin;
}

struct PluginHost::Shared : Waitable {
  bool hello = false;
  bool loop_done = false;
  bool relay_done = false;
  int unregistrations = 0;  // tool.unregister requests answered
  std::string plugin_id;
  bool registered_any = false;  // a tool.register has been answered
  std::vector<ToolDef> registered;  // by name, in the order first registered
  std::map<std::string, pluginsdk::ToolInfo> tool_info;  // of registered tools that have any
  pluginsdk::PluginInfo plugin_info;
  std::deque<std::string> stderr_tail;
  Watcher watcher;
};

PluginHost::PluginHost(HostOptions options, Interrupts* interrupts)
    : options_(std::move(options)), interrupts_(interrupts), shared_(std::make_shared<Shared>()) {
  for (const std::string& secret : options_.secrets) redactor_->AddSecret(secret);
}

Result<std::unique_ptr<PluginHost>> PluginHost::Start(HostOptions options, ConfigStore config,
                                                      Interrupts* interrupts) {
  auto opened = std::make_shared<std::optional<ConfigStore>>(std::move(config));
  return Start(
      std::move(options),
      [opened](const std::string&) -> Result<ConfigStore> { return std::move(**opened); },
      interrupts);
}

Result<std::unique_ptr<PluginHost>> PluginHost::Start(HostOptions options,
                                                      ConfigOpener open_config,
                                                      Interrupts* interrupts) {
  std::unique_ptr<PluginHost> host(new PluginHost(std::move(options), interrupts));
  ASSIGN_OR_RETURN(auto child, ChildProcess::Spawn(host->options_.command, host->options_.env));
  host->child_ = std::move(child);
  host->child_->stream()->SetBusyPoll(host->options_.busy_poll);
  if (interrupts != nullptr) {
    const pid_t pid = host->child_->pid();
    // A second Ctrl-C ends the host at once; the plugin must not outlive it.
    interrupts->SetForceExit([pid] { ::kill(-pid, SIGKILL); });
  }

  PluginHost* self = host.get();
  host->relay_ = std::thread([self] { self->RelayStderr(); });
  host->conn_ = pluginbus::Conn::New("plugin-host", host->child_->stream(),
                                     [self](Envelope e) { self->Answer(e); });
  if (host->options_.trace) {
    host->conn_->SetObserver(
        [self](EnvelopeDirection dir, const Envelope& e) { self->Trace(dir, e); });
  }
  host->read_loop_ = std::thread([self] {
    self->conn_->ReadLoop(Context::Background());
    std::function<void()> gone;
    {
      std::lock_guard<std::mutex> g(self->shared_->mu);
      self->shared_->loop_done = true;
      self->shared_->cv.notify_all();
      gone = self->shared_->watcher.plugin_gone;
    }
    if (gone) gone();
  });

  RETURN_IF_ERROR(host->Handshake());
  ASSIGN_OR_RETURN(auto store, open_config(host->PluginID()));
  host->redactor_->LearnFrom(store.Current());
  {
    std::lock_guard<std::mutex> g(host->shared_->mu);
    host->config_ = std::make_unique<ConfigStore>(std::move(store));
  }
  RETURN_IF_ERROR(host->Load());
  return host;
}

ConfigStore* PluginHost::store() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return config_.get();
}

json::Object PluginHost::Config() const {
  const ConfigStore* s = store();
  return s != nullptr ? s->Current() : json::Object{};
}

std::optional<std::string> PluginHost::ConfigPath() const {
  const ConfigStore* s = store();
  return s != nullptr ? s->path() : std::nullopt;
}

Result<json::Object> PluginHost::StoreConfig(const json::Object& patch) {
  ConfigStore* s = store();
  if (s == nullptr) return Error("the configuration is not open yet");
  redactor_->LearnFrom(patch);
  return s->Apply(patch);
}

Result<void> PluginHost::StoreSecret(const std::string& key, const std::string& value) {
  redactor_->AddSecret(value);
  ASSIGN_OR_RETURN(auto merged, StoreConfig(json::Object{{key, value}}));
  ASSIGN_OR_RETURN(auto params, RecordPayload(pluginsdk::ConfigUpdateParams{std::move(merged)}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  InterruptScope scope(interrupts_, cancel);
  const auto limit = CallLimit();
  auto reply = conn_->Call(ctx, pluginbus::kMethodLifecycleConfigUpdate, std::move(params), limit);
  cancel();
  if (!reply) {
    return Error::Wrap("stored, but the plugin did not take the new configuration",
                       CallError(pluginbus::kMethodLifecycleConfigUpdate, reply.error(), limit));
  }
  return Ok();
}

std::optional<Error> PluginHost::StrayOutputError(const std::string& when) const {
  return StrayOutputOf(*child_->stream(), when);
}

PluginHost::~PluginHost() {
  if (!stopped_ && child_) {
    child_->Kill(SIGKILL);
    (void)child_->Wait(options_.exit_timeout);
  }
  JoinThreads();
}

void PluginHost::JoinThreads() {
  // Closing the connection ends the calls still pending (ErrConnClosed) and wakes the read loop.
  if (conn_) (void)conn_->Close();
  if (read_loop_.joinable()) read_loop_.join();
  relay_stop_.store(true);
  if (relay_.joinable()) relay_.join();
}

std::string PluginHost::PluginID() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->plugin_id;
}

std::string PluginHost::EndedWhileServing(const Result<std::string>& stopped) const {
  std::string why;
  if (auto stray = StrayOutputError("while serving")) {
    why = stray->message();
  } else if (!stopped) {
    why = stopped.error().message();
  } else {
    why = "plugin exited while serving (" + *stopped + ")";
  }
  const std::string last = LastStderrLine();
  if (!last.empty()) why += "; its last line on standard error: " + last;
  return why;
}

pluginsdk::PluginInfo PluginHost::PluginInfo() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->plugin_info;
}

std::vector<ToolDef> PluginHost::CurrentTools(
    std::map<std::string, pluginsdk::ToolInfo>* info) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (info != nullptr) *info = shared_->tool_info;
  // tools_ is written once by Start, before any other thread may ask.
  return shared_->registered_any ? shared_->registered : tools_;
}

void PluginHost::Watch(Watcher watcher) {
  std::function<void()> gone_now;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->watcher = std::move(watcher);
    if (shared_->loop_done) gone_now = shared_->watcher.plugin_gone;
  }
  if (gone_now) gone_now();
}

bool PluginHost::Gone() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->loop_done;
}

std::string PluginHost::LastStderrLine() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->stderr_tail.empty() ? std::string() : shared_->stderr_tail.back();
}

Result<void> PluginHost::Handshake() {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.start_timeout);
  InterruptScope scope(interrupts_, cancel);
  std::unique_lock<std::mutex> lock(shared_->mu);
  const auto err =
      ctx->WaitUntil(shared_, lock, [this] { return shared_->hello || shared_->loop_done; });
  const bool hello = shared_->hello;
  lock.unlock();
  cancel();
  if (hello) return Ok();
  if (err && err->Is(ErrCanceled())) return Error::Wrap("waiting for system.hello", ErrInterrupted());
  if (err) {
    return Error("plugin did not send system.hello within " + Seconds(options_.start_timeout));
  }
  if (auto stray = StrayOutputError("before the handshake")) return *stray;
  // The plugin closed its output: it has exited, or is about to.
  std::string msg = "plugin exited before the handshake (" + ExitAfter(std::chrono::seconds(2)) + ")";
  if (options_.quiet) {
    // Its last words are the likeliest explanation; give the relay a moment to read them.
    auto [tail_ctx, tail_cancel] =
        Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    std::unique_lock<std::mutex> tail_lock(shared_->mu);
    (void)tail_ctx->WaitUntil(shared_, tail_lock, [this] { return shared_->relay_done; });
    tail_cancel();
    if (!shared_->stderr_tail.empty()) msg += "; last stderr line: " + shared_->stderr_tail.back();
  }
  return Error(msg);
}

Result<void> PluginHost::Load() {
  ASSIGN_OR_RETURN(auto params, RecordPayload(pluginsdk::LoadParams{Config()}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  InterruptScope scope(interrupts_, cancel);
  const auto limit = CallLimit();
  auto reply = conn_->Call(ctx, pluginbus::kMethodLifecycleLoad, std::move(params), limit);
  cancel();
  if (!reply) return CallError(pluginbus::kMethodLifecycleLoad, reply.error(), limit);
  json::Value result = json::Value::object();
  if (reply->Result) {
    auto v = pluginbus::PayloadValue(*reply->Result);
    if (v.ok()) result = std::move(*v);
  }
  tools_ = ToolsUnder(result, "tools");
  if (tools_.empty()) {
    std::lock_guard<std::mutex> g(shared_->mu);
    tools_ = shared_->registered;
  }
  return Ok();
}

namespace {

// The error of a call that failed, as any thread can tell it: a time limit (after `limit`), the
// plugin gone (the exit status is left to Stop, which reaps it), or the bus error.
Error CallFailure(const std::string& method, const Error& err, std::chrono::milliseconds limit,
                  const ChildStream& stream) {
  if (err.Is(ErrDeadlineExceeded())) {
    return Error("plugin did not answer " + method + " within " + Seconds(limit) +
                 " (the call was cancelled)");
  }
  if (err.Is(pluginbus::ErrConnClosed())) {
    if (auto stray = StrayOutputOf(stream, "during " + method)) {
      return PluginLostError(stray->message());
    }
    return PluginLostError("plugin exited during " + method);
  }
  return Error::Wrap(method, err);
}

Result<pluginbus::Payload> ExecuteParams(std::string name, json::Object args) {
  auto params = RecordPayload(pluginsdk::ToolExecuteParams{std::move(name), std::move(args)});
  if (!params) return Error::Wrap("arguments", params.error());
  return params;
}

// The reply is taken apart: a large answer's value tree is several times its frame, and neither
// it nor its output text and data are copied on the way to the result.
Result<ToolResult> ReadToolResult(Envelope reply) {
  if (!reply.Result) return Error("tool.execute: the plugin answered without a result");
  json::Value v;
  if (auto* value = std::get_if<json::Value>(&*reply.Result)) {
    v = std::move(*value);
  } else {
    auto parsed = pluginbus::PayloadValue(*reply.Result);
    if (!parsed) return Error::Wrap("tool.execute: read result", parsed.error());
    v = std::move(*parsed);
  }
  reply.Result.reset();
  ToolResult result;
  if (auto r = pluginsdk::Read(std::move(v), result); !r) {
    return Error::Wrap("tool.execute: read result", r.error());
  }
  return result;
}

}  // namespace

Result<ToolResult> PluginHost::Call(std::string name, json::Object args) {
  ASSIGN_OR_RETURN(auto params, ExecuteParams(std::move(name), std::move(args)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  InterruptScope scope(interrupts_, cancel);
  const auto limit = CallLimit();
  auto reply = conn_->Call(ctx, pluginbus::kMethodToolExecute, std::move(params), limit);
  cancel();
  if (!reply) return CallError(pluginbus::kMethodToolExecute, reply.error(), limit);
  return ReadToolResult(std::move(*reply));
}

namespace {

// The events a plugin sends about a running call, as `report` takes them; others are dropped, as
// are params that are no object.
pluginbus::EventCallback ReportEvents(PluginHost::CallReport report) {
  if (!report) return {};
  return [report = std::move(report)](const Envelope& e) {
    if (e.Method != pluginsdk::kMethodCallProgress && e.Method != pluginsdk::kMethodCallLog) return;
    if (!e.Params) return;
    auto params = pluginbus::PayloadValue(*e.Params);
    if (!params || !params->is_object()) return;
    report(e.Method, params->get_ref<const json::Object&>());
  };
}

}  // namespace

void PluginHost::ExecuteAsync(const ContextPtr& ctx, std::string name, json::Object args,
                              std::function<void(Result<ToolResult>)> done, CallReport report) {
  auto params = ExecuteParams(std::move(name), std::move(args));
  if (!params) {
    done(params.error());
    return;
  }
  const auto limit = CallLimit();
  // Nothing of the host is touched from here on: the callback may still be running on the
  // connection's timer thread while the host goes away.
  conn_->CallAsync(ctx, pluginbus::kMethodToolExecute, std::move(*params), limit,
                   [stream = child_->stream(), limit, done = std::move(done)](
                       Result<Envelope> reply) {
                     if (!reply) {
                       done(CallFailure(pluginbus::kMethodToolExecute, reply.error(), limit,
                                        *stream));
                     } else {
                       done(ReadToolResult(std::move(*reply)));
                     }
                   },
                   ReportEvents(std::move(report)));
}

std::chrono::milliseconds PluginHost::CallLimit() const {
  return options_.call_timeout ? *options_.call_timeout : DefaultCallLimit(Config());
}

Error PluginHost::CallError(const std::string& method, const Error& err,
                            std::chrono::milliseconds limit) {
  // The main thread's calls are cancelled by signals only.
  if (err.Is(ErrCanceled())) return Error::Wrap(method, ErrInterrupted());
  if (err.Is(pluginbus::ErrConnClosed()) && !StrayOutputError("during " + method)) {
    // The main thread may reap the process, and so tell how it ended.
    return PluginLostError("plugin exited during " + method + " (" +
                           ExitAfter(std::chrono::seconds(2)) + ")");
  }
  return CallFailure(method, err, limit, *child_->stream());
}

Result<std::string> PluginHost::Stop() {
  if (stopped_) return *stopped_;
  bool gone_before = false;  // its end was already reported by the call that saw it
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    gone_before = shared_->loop_done;
  }
  const std::optional<Error> unload_error = Unload();
  const bool killed = EndProcess();
  JoinThreads();

  const std::string exit = child_->DescribeExit();
  const std::optional<int> status = child_->status();
  if (killed) {
    stopped_ = Error("plugin did not exit within " + Seconds(options_.exit_timeout) +
                     " after its input was closed; it was stopped (" + exit + ")");
  } else if (unload_error) {
    stopped_ = *unload_error;
  } else if (status && *status != 0 && !gone_before) {
    stopped_ = Error("plugin ended with " + exit);
  } else {
    stopped_ = exit;
  }
  return *stopped_;
}

std::optional<Error> PluginHost::Unload() {
  bool loaded = false;
  int unregistrations_before = 0;
  bool registered = false;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    loaded = shared_->hello && !shared_->loop_done;
    unregistrations_before = shared_->unregistrations;
    registered = !shared_->registered.empty();
  }
  if (!loaded) return std::nullopt;
  // Not under the interrupt scope: after a Ctrl-C the plugin still deserves its unload, and a
  // second Ctrl-C ends everything anyway.
  const auto unload_limit = std::min(CallLimit(), options_.exit_timeout);
  auto reply = conn_->Call(Context::Background(), pluginbus::kMethodLifecycleUnload,
                           json::Value::object(), unload_limit);
  if (!reply) return CallError(pluginbus::kMethodLifecycleUnload, reply.error(), unload_limit);
  // A plugin unregisters its tools right after answering the unload; closing its input before
  // that would fail its call. Give it a moment, as a real host would still be listening.
  if (registered) {
    auto [ctx, cancel] = Context::WithTimeout(
        Context::Background(),
        std::min<std::chrono::milliseconds>(options_.exit_timeout, std::chrono::seconds(2)));
    std::unique_lock<std::mutex> lock(shared_->mu);
    (void)ctx->WaitUntil(shared_, lock, [this, unregistrations_before] {
      return shared_->unregistrations > unregistrations_before || shared_->loop_done;
    });
    cancel();
  }
  return std::nullopt;
}

bool PluginHost::EndProcess() {
  // End of input is how a host ends a plugin; it still sends its unregistrations, which the read
  // loop answers until the plugin closes its output.
  child_->stream()->CloseInput();
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.exit_timeout);
    std::unique_lock<std::mutex> lock(shared_->mu);
    (void)ctx->WaitUntil(shared_, lock, [this] { return shared_->loop_done; });
    cancel();
  }
  if (child_->Wait(std::chrono::milliseconds(500))) return false;
  child_->Kill(SIGTERM);
  if (!child_->Wait(std::chrono::seconds(1))) {
    child_->Kill(SIGKILL);
    (void)child_->Wait(std::chrono::seconds(2));
  }
  return true;
}

std::string PluginHost::ExitAfter(std::chrono::milliseconds within) {
  if (child_->Wait(within)) return child_->DescribeExit();
  return "it closed its output but is still running";
}

void PluginHost::Answer(const Envelope& req) {
  if (req.Kind != pluginbus::kKindRequest) return;  // CANCEL, EVENT, ACK: nothing to answer
  const json::Value params = ParamsOf(req);
  const std::string& method = req.Method;
  // These two send their answers themselves: the watcher hears of a change only once the answer
  // is out, and Stop, which waits for the unregistration, may close the plugin's input only then.
  if (method == pluginbus::kMethodToolRegister) {
    AnswerToolRegister(req.ID, params);
    return;
  }
  if (method == pluginbus::kMethodToolUnregister) {
    AnswerToolUnregister(req.ID, params);
    return;
  }
  Envelope reply;
  if (method == pluginbus::kMethodSystemHello) {
    reply = AnswerHello(req.ID, params);
  } else if (method == pluginbus::kMethodHookRegister ||
             method == pluginbus::kMethodHookUnregister ||
             method == pluginbus::kMethodPerceptionEmit || method == pluginbus::kMethodSystemPing) {
    reply = NewResponse(req.ID, json::Value::object());
  } else if (method == pluginbus::kMethodSystemLog) {
    auto text = json::Marshal(params);
    Diag("[plugin log] " + (text.ok() ? *text : std::string("?")));
    TellLog(params);
    reply = NewResponse(req.ID, json::Value::object());
  } else if (method == pluginsdk::kMethodPluginDescribe) {
    reply = AnswerDescribe(req.ID, params);
  } else if (method == pluginbus::kMethodPluginConfigUpdate) {
    reply = AnswerConfigUpdate(req.ID, params);
  } else {
    reply = NewErrorReply(req.ID, "NOT_FOUND", "plugin-host does not offer " + method);
  }
  (void)conn_->Send(reply);
}

Envelope PluginHost::AnswerHello(const std::string& id, const json::Value& params) {
  pluginbus::HelloRequest hello;
  if (auto read = pluginbus::Read(params, hello); !read) {
    return NewErrorReply(
        id, "BAD_REQUEST",
        std::string(pluginbus::kMethodSystemHello) + ": " + read.error().message());
  }
  pluginbus::HelloResponse resp;
  resp.ProtocolVersion = 1;
  resp.ServerVersion = "plugin-host";
  resp.ServerTime = FormatRFC3339(NowUTC());
  resp.CapsGranted = hello.CapsWanted;  // a developer host grants whatever is asked for
  // and offers its extensions to any plugin that knows them (others ignore a grant they did not
  // ask for).
  if (std::find(resp.CapsGranted.begin(), resp.CapsGranted.end(),
                pluginsdk::kCapPluginHostExtensions) == resp.CapsGranted.end()) {
    resp.CapsGranted.push_back(pluginsdk::kCapPluginHostExtensions);
  }
  resp.HeartbeatInterval = 0;
  resp.MaxFrameBytes = pluginbus::kMaxFrameBytes;
  auto result = RecordPayload(resp);  // only strings and integers: it always writes
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->plugin_id = hello.PluginID;
    shared_->hello = true;
    shared_->cv.notify_all();
  }
  return NewResponse(id, std::move(*result));
}

Envelope PluginHost::AnswerDescribe(const std::string& id, const json::Value& params) {
  pluginsdk::PluginInfo info;
  if (auto read = pluginsdk::Read(params, info); !read) {
    return NewErrorReply(id, "BAD_REQUEST",
                         std::string(pluginsdk::kMethodPluginDescribe) + ": " +
                             read.error().message());
  }
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->plugin_info = std::move(info);
  return NewResponse(id, json::Value::object());
}

void PluginHost::TellLog(const json::Value& params) {
  if (!params.is_object()) return;
  std::function<void(const json::Object&)> log;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    log = shared_->watcher.log;
  }
  if (log) log(params.get_ref<const json::Object&>());
}

void PluginHost::AnswerToolRegister(const std::string& id, const json::Value& params) {
  auto defs = ToolsUnder(params, "tools");
  // What a plugin says about its tools beside them; an entry that does not read says nothing.
  std::map<std::string, pluginsdk::ToolInfo> info;
  if (const json::Value* given = json::FindMember(params, "tool_info");
      given != nullptr && given->is_object()) {
    for (const auto& [name, value] : given->items()) {
      pluginsdk::ToolInfo one;
      if (pluginsdk::Read(value, one).ok() && !one.empty()) info.emplace(name, std::move(one));
    }
  }
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    std::vector<ToolDef>& have = shared_->registered;
    for (ToolDef& def : defs) {
      if (def.Name.empty()) continue;  // nothing could call it
      // A registration says all there is about its tools: what it leaves out is unsaid.
      if (auto it = info.find(def.Name); it != info.end()) {
        shared_->tool_info.insert_or_assign(def.Name, std::move(it->second));
      } else {
        shared_->tool_info.erase(def.Name);
      }
      auto same = std::find_if(have.begin(), have.end(),
                               [&](const ToolDef& d) { return d.Name == def.Name; });
      if (same != have.end()) {
        *same = std::move(def);
      } else {
        have.push_back(std::move(def));
      }
    }
    shared_->registered_any = true;
  }
  (void)conn_->Send(NewResponse(id, json::Value::object()));
  ToolsChanged();
}

void PluginHost::AnswerToolUnregister(const std::string& id, const json::Value& params) {
  std::vector<std::string> names;
  (void)json::DecodeStringList(params, "names", names);
  (void)conn_->Send(NewResponse(id, json::Value::object()));
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    std::erase_if(shared_->registered, [&](const ToolDef& d) {
      return std::find(names.begin(), names.end(), d.Name) != names.end();
    });
    for (const std::string& name : names) shared_->tool_info.erase(name);
    ++shared_->unregistrations;
    shared_->cv.notify_all();
  }
  ToolsChanged();
}

Envelope PluginHost::AnswerConfigUpdate(const std::string& id, const json::Value& params) {
  json::Object patch;
  if (const json::Value* c = json::FindMember(params, "config"); c != nullptr && c->is_object()) {
    patch = c->get<json::Object>();
  }
  auto merged = StoreConfig(patch);
  if (!merged) return NewErrorReply(id, "CONFIG_WRITE_FAILED", merged.error().message());
  auto result = RecordPayload(pluginsdk::ConfigUpdateReply{true, std::move(*merged)});
  if (!result) return NewErrorReply(id, "CONFIG_WRITE_FAILED", result.error().message());
  return NewResponse(id, std::move(*result));
}

void PluginHost::ToolsChanged() {
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    changed = shared_->watcher.tools_changed;
  }
  if (changed) changed();
}

void PluginHost::Trace(EnvelopeDirection dir, const Envelope& e) const {
  Envelope copy = e;
  for (std::optional<pluginbus::Payload>* p : {&copy.Params, &copy.Result}) {
    if (!*p) continue;
    auto v = pluginbus::PayloadValue(**p);
    if (!v) continue;
    MaskTokenMembers(*v);
    **p = std::move(*v);
  }
  auto text = pluginbus::EncodeEnvelope(copy);
  Diag((dir == EnvelopeDirection::kOut ? "-> " : "<- ") +
       (text.ok() ? *text : "(unencodable " + e.Kind + ")"));
}

void PluginHost::RelayStderr() {
  const int fd = child_->stderr_fd();
  std::string pending;
  const auto emit = [&](std::string line) {
    line = redactor_->Scrub(line);
    if (!options_.quiet) Diag("[plugin] " + line);
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->stderr_tail.push_back(std::move(line));
    if (shared_->stderr_tail.size() > kStderrTailLines) shared_->stderr_tail.pop_front();
  };
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kRelayPoll.count()));
    if (r == 0) {
      // A helper of the plugin may keep the pipe open after the plugin is gone; the owner tells
      // the relay when to stop waiting for more.
      if (relay_stop_.load()) break;
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', from)) {
      emit(pending.substr(from, nl - from));
      from = nl + 1;
    }
    while (pending.size() - from >= kStderrLineBytes) {
      emit(pending.substr(from, kStderrLineBytes));
      from += kStderrLineBytes;
    }
    pending.erase(0, from);
  }
  if (!pending.empty()) emit(pending);
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->relay_done = true;
  shared_->cv.notify_all();
}

void PluginHost::Diag(const std::string& line) const {
  // Relayed lines are the plugin's own bytes: a colour code or a cursor move in them must not
  // reach the terminal as such.
  if (options_.diag) {
    options_.diag(ForTerminal(redactor_->Scrub(line)));
    return;
  }
  std::string out = ForTerminal(redactor_->Scrub(line));
  out += '\n';
  // Trace lines come from the main thread and the read loop, relayed lines from the relay; a
  // long line is more than one write, so whole lines are serialised here.
  static std::mutex diag_mu;
  std::lock_guard<std::mutex> g(diag_mu);
  (void)WriteFully(STDERR_FILENO, out);
}

}  // namespace ovrin::tools
