// PluginHost: the host's side of the channel for one plugin process, as a developer runs it.
//
// Start spawns the plugin, answers its system.hello (granting every capability it asks for),
// loads it with the configuration ("lifecycle.load") and keeps the tool list it offers. While it
// runs, the plugin's own requests are answered on the read loop: tool.register, tool.unregister,
// hook.register, hook.unregister, perception.emit, system.ping and system.log with {}, and
// plugin.config.update by merging the patch into the ConfigStore (which writes the file back) and
// answering {"accepted":true,"config":<merged>}. Call runs one tool; Stop unloads the plugin,
// closes its standard input and waits for it to exit.
//
// Every wait is bounded: the handshake by start_timeout, each call by call_timeout (the
// connection then sends a CANCEL), the end of the plugin by exit_timeout (then it is killed). A
// plugin that exits, or closes its output, ends the wait at once with an error saying so.
//
// Errors carry their cause in the text ("plugin exited before the handshake (exit status 3)",
// "plugin did not answer tool.execute within 30s"); two kinds are recognised by identity:
// ErrInterrupted (a signal cancelled the call) and, through Error::Is, ErrConnClosed of the bus.
//
// Threads: Start, Tools, Call, Config and Stop belong to one thread (the CLI's main thread). The
// connection's read loop and the stderr relay run on threads of their own and touch only what
// mu_, the ConfigStore and the Redactor guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "pluginbus/transport.h"
#include "pluginsdk/records.h"
#include "plugin-host/child.h"
#include "plugin-host/config_store.h"
#include "plugin-host/interrupt.h"
#include "plugin-host/mask.h"

namespace ovrin::tools {

// "interrupted": a signal cancelled the call in progress.
const Error& ErrInterrupted();

struct HostOptions {
  std::vector<std::string> command;  // the plugin and its arguments
  std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds exit_timeout = std::chrono::seconds(5);
  bool trace = false;  // every frame, both directions, one line each on `diag`
  bool quiet = false;  // do not relay the plugin's standard error (still quoted on failures)
  // Receives whole lines without a line feed (trace lines, relayed plugin stderr). Called from
  // several threads; must be safe for that. Default: standard error, one write per line.
  std::function<void(const std::string& line)> diag;
};

class PluginHost {
 public:
  // `interrupts` may be null (no signal handling, as in tests).
  static Result<std::unique_ptr<PluginHost>> Start(HostOptions options, ConfigStore config,
                                                   Interrupts* interrupts);
  // Kills the plugin if Stop has not ended it.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // The plugin's ID from its hello.
  std::string PluginID() const;
  // The tools the plugin offered when it was loaded, in its order.
  const std::vector<pluginsdk::ToolDef>& Tools() const { return tools_; }
  // The configuration as the host keeps it now (token unmasked: mask before printing).
  json::Object Config() const { return config_.Current(); }
  const Redactor& redactor() const { return *redactor_; }

  // Runs "tool.execute". A failed tool is a result with Success false, not an error; errors are
  // for the call itself: no answer in time, the plugin gone, an ERROR reply, an interruption.
  Result<pluginsdk::ToolResult> Call(const std::string& name, const json::Object& args);

  // Unloads the plugin, closes its input and waits for it to exit (killing it when it does not).
  // Returns the exit description ("exit status 0"). Repeatable; later calls return the same.
  Result<std::string> Stop();

 private:
  struct Shared;  // state the read loop and the relay share with the main thread

  PluginHost(HostOptions options, ConfigStore config, Interrupts* interrupts);

  Result<void> Handshake();
  Result<void> Load();
  // The error for a call that failed: timeout, interruption, plugin gone, or the bus error.
  Error CallError(const std::string& method, const Error& err);
  void Answer(const pluginbus::Envelope& req);
  void Trace(pluginbus::EnvelopeDirection dir, const pluginbus::Envelope& e) const;
  void RelayStderr();
  void Diag(const std::string& line) const;
  // Waits up to `within` for the plugin to exit; its description.
  std::string ExitAfter(std::chrono::milliseconds within);

  const HostOptions options_;
  ConfigStore config_;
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
