// PluginHost: the host's side of the channel for one plugin process, as a developer runs it.
//
// Start spawns the plugin, answers its system.hello (granting every capability it asks for, and
// the plugin-host extensions whether asked for or not: pluginsdk/extensions.h),
// opens the configuration (which may be named after the plugin's ID, known only from the hello),
// loads it with the configuration ("lifecycle.load") and keeps the tool list it offers. While it
// runs, the plugin's own requests are answered on the read loop: tool.register, tool.unregister,
// hook.register, hook.unregister, perception.emit, system.ping, system.log (told to the watcher)
// and plugin-host.describe (kept: PluginInfo) with {}, and plugin.config.update by merging the
// patch into the ConfigStore (which writes the file back) and answering
// {"accepted":true,"config":<merged>}. The tools registered are kept by name, as a host's registry
// keeps them, each with the ToolInfo its registration gave (tool_info): tool.register adds or
// replaces definitions, tool.unregister removes names.
// Call runs one tool for a person; ExecuteAsync runs tools for a server, any number at once; Stop
// unloads the plugin, closes its standard input and waits for it to exit.
//
// Every wait is bounded: the handshake by start_timeout, each call by CallLimit (the connection
// then sends a CANCEL), the end of the plugin by exit_timeout (then it is killed). A plugin that
// exits, or closes its output, ends the wait at once with an error saying so.
//
// Errors carry their cause in the text ("plugin exited before the handshake (exit status 3)",
// "plugin did not answer tool.execute within 40s"; a plugin that wrote text where frames go is
// told as that, with the text's first bytes); two kinds are recognised by identity:
// ErrInterrupted (a signal cancelled the call) and, through Error::Is, ErrConnClosed of the bus.
// Errors a person fixes in the configuration carry a UsageProblem detail; errors after which the
// plugin can serve no more (it exited, closed its output, wrote text where frames go) carry a
// PluginLost detail. After any other call error (a time limit, an ERROR reply) the plugin is
// still there for the next call.
//
// Threads: Start, Tools, Call, Config, StoreSecret and Stop belong to one thread (the CLI's main
// thread). ExecuteAsync, CurrentTools, Watch, Gone, LastStderrLine,
// StrayOutputError and Diag may be called from any thread, also while the main thread is in one
// of the former. The connection's read loop and timer and the stderr relay run on threads of
// their own and touch only what shared_->mu, the ConfigStore and the Redactor guard. Stop ends
// every call ExecuteAsync started (ErrConnClosed at the latest).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "pluginbus/transport.h"
#include "pluginsdk/extensions.h"
#include "pluginsdk/records.h"
#include "plugin-host/child.h"
#include "plugin-host/config_store.h"
#include "plugin-host/interrupt.h"
#include "plugin-host/mask.h"

namespace ovrin::tools {

// "interrupted": a signal cancelled the call in progress.
const Error& ErrInterrupted();

// The detail of an error that the person fixes on the command line or in the configuration, not
// in the plugin (plugin-host exits with 2 for these).
struct UsageProblem : ErrorDetail {};
Error UsageError(std::string message);
bool IsUsageError(const Error& err);

// The detail of a call error that leaves no plugin to call again.
struct PluginLost : ErrorDetail {};
bool IsPluginLost(const Error& err);

// The time limit of a call when none is given: longer than the plugin's own limit for one
// service request (the configuration's `timeout`, in seconds, 30 when it has none or none that
// reads as a positive number) by kCallLimitMargin, so that a slow service is reported by the
// plugin's own result, which says what happened, before the host gives up on the call.
inline constexpr std::chrono::seconds kDefaultServiceTimeout{30};
inline constexpr std::chrono::seconds kCallLimitMargin{10};
std::chrono::milliseconds DefaultCallLimit(const json::Object& config);

// Opens the configuration for the plugin with the given ID (from its hello).
using ConfigOpener = std::function<Result<ConfigStore>(const std::string& plugin_id)>;

struct HostOptions {
  std::vector<std::string> command;  // the plugin and its arguments
  // The time limit of each call; none: DefaultCallLimit of the configuration as it is when the
  // call starts.
  std::optional<std::chrono::milliseconds> call_timeout;
  std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds exit_timeout = std::chrono::seconds(5);
  bool trace = false;  // every frame, both directions, one line each on `diag`
  bool quiet = false;  // do not relay the plugin's standard error (still quoted on failures)
  // How long the read loop may poll the plugin's output before it sleeps, while frames follow
  // one another that closely (ChildStream::SetBusyPoll); zero: never.
  std::chrono::microseconds busy_poll{0};
  // "NAME=VALUE" entries added to the plugin's environment (OVRIN_LOG_LEVEL=debug for --trace).
  std::vector<std::string> env;
  // Values to keep off the screen besides the configuration's token (settings taken from the
  // environment with --config-env).
  std::vector<std::string> secrets;
  // Receives whole lines without a line feed (trace lines, relayed plugin stderr), secrets
  // masked and control characters escaped. Called from several threads; must be safe for that.
  // Default: standard error, one write per line.
  std::function<void(const std::string& line)> diag;
};

class PluginHost {
 public:
  // `interrupts` may be null (no signal handling, as in tests).
  static Result<std::unique_ptr<PluginHost>> Start(HostOptions options, ConfigStore config,
                                                   Interrupts* interrupts);
  // As above, the configuration opened once the plugin has said who it is; the opener's error
  // ends the start (the plugin is stopped) and is returned as it stands.
  static Result<std::unique_ptr<PluginHost>> Start(HostOptions options, ConfigOpener open_config,
                                                   Interrupts* interrupts);
  // Kills the plugin if Stop has not ended it.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // The plugin's ID from its hello.
  std::string PluginID() const;
  // What the plugin said about itself (plugin-host.describe; empty when it said nothing).
  pluginsdk::PluginInfo PluginInfo() const;
  // The tools the plugin offered when it was loaded, in its order.
  const std::vector<pluginsdk::ToolDef>& Tools() const { return tools_; }
  // The tools the plugin offers now: those it has registered and not unregistered, in the order
  // first registered (those of its load reply while it has registered none). With `info`, also
  // what their registrations said about them, by name (only tools with something to say), taken
  // in the same step.
  std::vector<pluginsdk::ToolDef> CurrentTools(
      std::map<std::string, pluginsdk::ToolInfo>* info = nullptr) const;

  // What a server on top of the host hears about while it runs.
  struct Watcher {
    // The plugin registered or unregistered tools (called after the answer went out).
    std::function<void()> tools_changed;
    // The plugin's output ended: it exited or closed it. Called once.
    std::function<void()> plugin_gone;
    // The plugin sent a log record ("system.log"): its params, an object (called before the
    // answer goes out).
    std::function<void(const json::Object& record)> log;
  };
  // Installs `watcher`, replacing any earlier one. The callbacks run on the read loop, outside
  // every lock; they must return promptly and own what they touch (they may run just after the
  // watcher has been replaced). When the plugin is gone already, plugin_gone runs at once on the
  // calling thread.
  void Watch(Watcher watcher);
  // True once the plugin's output has ended.
  bool Gone() const;
  // The plugin's last line on standard error, secrets masked ("" when it wrote none). Complete
  // once Stop has returned.
  std::string LastStderrLine() const;
  // The configuration as the host keeps it now (token unmasked: mask before printing).
  json::Object Config() const;
  // The file the configuration lives in, if any.
  std::optional<std::string> ConfigPath() const;
  const Redactor& redactor() const { return *redactor_; }

  // Stores `key` = `value` the way a plugin's "plugin.config.update" is stored (merged into the
  // configuration and written back to its file), keeps the value off the screen from then on,
  // and hands the new configuration to the plugin ("lifecycle.config.update"). Errors: the file's
  // write error (nothing changed); the plugin's refusal of the update (stored all the same).
  Result<void> StoreSecret(const std::string& key, const std::string& value);

  // Runs "tool.execute". A failed tool is a result with Success false, not an error; errors are
  // for the call itself: no answer in time, the plugin gone, an ERROR reply, an interruption.
  Result<pluginsdk::ToolResult> Call(std::string name, json::Object args);
  // Starts "tool.execute" for a caller that runs many tools at once, and returns at once. `done`
  // runs exactly once with what Call would return (a failed tool is a result; errors are for
  // the call: no answer in time, the plugin gone, an ERROR reply), or with "tool.execute: context
  // canceled" once `ctx` has ended (the call is then withdrawn with a CANCEL). Nothing waits for
  // the plugin's exit: "plugin exited during tool.execute" carries no exit status (Stop tells
  // it). `done` runs on the connection's read loop (most often), on the thread that ended `ctx`,
  // on the connection's timer thread, or before ExecuteAsync returns (Conn::CallAsync); it must
  // return promptly (no Call, no Stop) and own what it touches: one that a time limit or `ctx`
  // ended may still be running when Stop returns.
  // `report`, when given, hears what the plugin reports about the call while it runs
  // (pluginsdk/report.h): the method (kMethodCallProgress or kMethodCallLog) and its params, on
  // the read loop, until `done` runs; the same rules as for `done` apply.
  using CallReport = std::function<void(std::string_view method, const json::Object& params)>;
  void ExecuteAsync(const ContextPtr& ctx, std::string name, json::Object args,
                    std::function<void(Result<pluginsdk::ToolResult>)> done,
                    CallReport report = {});

  // Why the plugin's output ended, when it wrote text where frames go: "plugin wrote text on its
  // standard output <when> ...", else nullopt.
  std::optional<Error> StrayOutputError(const std::string& when) const;
  // One diagnostic line on HostOptions::diag (standard error by default), secrets masked and
  // control characters escaped.
  void Diag(const std::string& line) const;

  // Unloads the plugin, closes its input and waits for it to exit (killing it when it does not).
  // Returns the exit description ("exit status 0"). Repeatable; later calls return the same.
  Result<std::string> Stop();
  // Why a plugin that Stop has stopped ended while it was serving, for one line to a person: text
  // on its output, Stop's error, or how it exited; with its last line on standard error.
  std::string EndedWhileServing(const Result<std::string>& stopped) const;

  // The time limit of a call starting now (HostOptions::call_timeout).
  std::chrono::milliseconds CallLimit() const;

 private:
  struct Shared;  // state the read loop and the relay share with the main thread

  PluginHost(HostOptions options, Interrupts* interrupts);

  Result<void> Handshake();
  // Merges a patch into the configuration (and its file); the merged configuration.
  Result<json::Object> StoreConfig(const json::Object& patch);
  ConfigStore* store() const;
  Result<void> Load();
  // The error for a call of the main thread that failed: timeout (after `limit`), interruption
  // (its cancellations come from signals), plugin gone (with its exit status, which the main
  // thread may wait for), or the bus error.
  Error CallError(const std::string& method, const Error& err, std::chrono::milliseconds limit);
  // The plugin's own requests, on the read loop: Answer sends each its answer.
  void Answer(const pluginbus::Envelope& req);
  pluginbus::Envelope AnswerHello(const std::string& id, const json::Value& params);
  pluginbus::Envelope AnswerDescribe(const std::string& id, const json::Value& params);
  void TellLog(const json::Value& params);
  void AnswerToolRegister(const std::string& id, const json::Value& params);
  void AnswerToolUnregister(const std::string& id, const json::Value& params);
  pluginbus::Envelope AnswerConfigUpdate(const std::string& id, const json::Value& params);
  // Stop's steps: the unload and the unregistrations that follow it (the unload's error, if it
  // failed); the end of the process (true when it had to be killed); the end of the threads
  // (also the destructor's).
  std::optional<Error> Unload();
  bool EndProcess();
  void JoinThreads();
  // Tells the watcher (on the read loop, outside the lock).
  void ToolsChanged();
  void Trace(pluginbus::EnvelopeDirection dir, const pluginbus::Envelope& e) const;
  void RelayStderr();
  // Waits up to `within` for the plugin to exit; its description.
  std::string ExitAfter(std::chrono::milliseconds within);

  const HostOptions options_;
  // Set once by Start, after the hello and before the load; read under shared_->mu by the read
  // loop, which may be answering a configuration update meanwhile.
  std::unique_ptr<ConfigStore> config_;
  Interrupts* const interrupts_;
  std::shared_ptr<Redactor> redactor_ = std::make_shared<Redactor>();

  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<pluginbus::Conn> conn_;
  std::thread read_loop_;
  std::thread relay_;
  std::atomic<bool> relay_stop_{false};
  std::vector<pluginsdk::ToolDef> tools_;
  std::optional<Result<std::string>> stopped_;

  std::shared_ptr<Shared> shared_;
};

}  // namespace ovrin::tools
