/*
 * Runs a plugin program's whole main: answers --version and --help, refuses a terminal on standard
 * input, sets the log level, makes the plugin and checks its tools, picks the capabilities, then
 * builds an SDK and serves it over standard input and output. The plugin is made only after the
 * early exits, and the limits, capabilities and setup reach the SDK before ServeStdio starts. Once
 * serving has run, the process ends through Finish instead of returning, because request tasks may
 * still be running on threads of their own.
 */
#include "pluginsdk/serve_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/context.h"
#include "common/logger.h"
#include "pluginsdk/base.h"

namespace ovrin::pluginsdk {

namespace {

// The option wins; otherwise argv[0] loses everything up to its last slash ("/opt/x/echo" gives
// "echo", "echo" stays "echo"), and without an argv[0] the name is "plugin".
std::string ProgramName(const ServeOptions& options, int argc, char** argv) {
  if (!options.name.empty()) return options.name;
  if (argc < 1 || argv[0] == nullptr) return "plugin";
  const std::string_view path(argv[0]);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DefaultHelp(const std::string& name) {
  return "Usage: " + name +
         "\n"
         "\n"
         "A tool plugin for the Ovrin agent host. A host starts it with no arguments and speaks\n"
         "length-prefixed JSON frames over its standard input and output. To run it by hand, use\n"
         "a host:\n"
         "\n"
         "  plugin-host shell -- " +
         name +
         "\n"
         "\n"
         "Options:\n"
         "  --help     this text\n"
         "  --version  the version\n"
         "\n"
         "Environment:\n"
         "  OVRIN_LOG_LEVEL   debug, info (the default), warn or error\n"
         "  OVRIN_PLUGIN_CAPS the capabilities to ask the host for, separated by commas\n"
         "\n"
         "Exit status: 0 when the host closes the stream after serving; 1 when serving could not\n"
         "start; 2 when standard input is a terminal.\n";
}

void WriteLine(std::FILE* to, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
}

// The minimum log level from OVRIN_LOG_LEVEL; anything unknown keeps the default (info).
void ApplyLogLevel() {
  const char* level = std::getenv("OVRIN_LOG_LEVEL");
  if (level == nullptr) return;
  const std::string_view name(level);
  if (name == "debug") SetLogLevel(LogLevel::kDebug);
  if (name == "info") SetLogLevel(LogLevel::kInfo);
  if (name == "warn") SetLogLevel(LogLevel::kWarn);
  if (name == "error") SetLogLevel(LogLevel::kError);
}

[[noreturn]] void Finish(int status) {
  // std::_Exit does not flush stdio buffers, so both streams are flushed here first; otherwise the
  // error line written just before Finish(1) could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // Request tasks may still run (or be about to write a reply) on threads of their own when
  // serving ends; a normal exit would run static destructors underneath them. Replies are written
  // with direct writes, and the standard streams were flushed just above: nothing is lost.
  std::_Exit(status);
}

}  // namespace

std::vector<std::string> MinimalCaps(const Plugin& plugin) {
  // Kinds add their capabilities in a fixed order (tool, hook, perception), and a plugin of
  // several kinds gets all of theirs; for example, a ToolPluginBase with no hooks gets only
  // "tool.register" and "tool.unregister".
  std::vector<std::string> caps;
  if (dynamic_cast<const ToolPlugin*>(&plugin) != nullptr) {
    caps.insert(caps.end(), {"tool.register", "tool.unregister"});
  }
  if (const auto* hp = dynamic_cast<const HookPlugin*>(&plugin); hp && !hp->GetHooks().empty()) {
    caps.insert(caps.end(), {"hook.register", "hook.unregister"});
  }
  if (dynamic_cast<const PTPlugin*>(&plugin) != nullptr) caps.emplace_back("perception.emit");
  return caps;
}

int ServeMain(int argc, char** argv, std::shared_ptr<Plugin> plugin,
              const ServeOptions& options) {
  // The lambda moves `plugin` out when it is called; `make` runs at most once, inside this call,
  // so the captured reference is still alive.
  return ServeMain(argc, argv, options, [&plugin] { return std::move(plugin); });
}

int ServeMain(int argc, char** argv, const ServeOptions& options,
              const std::function<std::shared_ptr<Plugin>()>& make) {
  const std::string name = ProgramName(options, argc, argv);
  // Only argv[1] is looked at, and --version is tested first: "--version --help" prints the
  // version.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    WriteLine(stdout, options.version.empty() ? name : name + " " + options.version);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    const std::string help = options.help.empty() ? DefaultHelp(name) : options.help;
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  // A host always connects pipes or sockets.
  if (::isatty(STDIN_FILENO) == 1) {
    WriteLine(stderr, name +
                          ": this is a plugin for the Ovrin agent host and speaks binary frames on "
                          "its standard input and output; run it through a host, e.g. plugin-host "
                          "shell -- " +
                          name);
    return 2;
  }
  ApplyLogLevel();

  // An empty `make` and a null plugin both end with status 1 before any SDK exists.
  std::shared_ptr<Plugin> plugin = make ? make() : nullptr;
  if (!plugin) {
    WriteLine(stderr, name + ": no plugin to serve");
    return 1;
  }
  // Refused tools stop the program before the handshake, so the host never sees a plugin that
  // lacks some of its tools.
  if (const auto* registry = dynamic_cast<const ToolPluginBase*>(plugin.get())) {
    const std::vector<Error> refused = registry->RefusedTools();
    for (const Error& why : refused) WriteLine(stderr, name + ": " + why.message());
    if (!refused.empty()) return 1;
  }

  // Not a pipe, or not allowed: the stream stays as it is.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  std::signal(SIGPIPE, SIG_IGN);

  auto sdk = SDK::New(plugin);
  if (options.limits) sdk->SetServeLimits(*options.limits);
  if (!options.caps.empty()) {
    sdk->SetCapsWanted(options.caps);
  } else if (const char* env = std::getenv("OVRIN_PLUGIN_CAPS"); env == nullptr || *env == '\0') {
    std::vector<std::string> caps = MinimalCaps(*plugin);
    caps.insert(caps.end(), options.extra_caps.begin(), options.extra_caps.end());
    // An empty list would defer to every capability there is.
    if (!caps.empty()) sdk->SetCapsWanted(std::move(caps));
  }
  if (options.setup) options.setup(sdk);
  // After this the SDK holds the only reference made here, so the plugin lives as long as the SDK.
  plugin.reset();  // the SDK holds it now

  // A background context never ends, so serving stops only when the stream ends or the handshake
  // fails.
  auto served = sdk->ServeStdio(Context::Background());
  if (!served) {
    WriteLine(stderr, served.error().message());
    Finish(1);
  }
  Finish(0);
}

}  // namespace ovrin::pluginsdk
