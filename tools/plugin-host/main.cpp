// plugin-host: runs a plugin the way the agent platform's host does, for a person at a terminal.
//
//   plugin-host [options] SUBCOMMAND [ARGS...] -- COMMAND [ARGS...]
//
// Everything after the first "--" is the plugin's command line, taken as it stands; everything
// before it is ours, parsed with CLI11. Exit status: 0 done; 1 the tool answered success=false;
// 2 bad usage or configuration; 3 the plugin failed (did not start, exited, did not answer in
// time); 130 interrupted.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/strings.h"
#include "ovrin/version.h"
#include "plugin-host/args.h"
#include "plugin-host/call.h"
#include "plugin-host/config_store.h"
#include "plugin-host/host.h"
#include "plugin-host/interrupt.h"
#include "plugin-host/mcp.h"
#include "plugin-host/render.h"
#include "plugin-host/shell.h"

namespace {

using namespace ovrin;
using namespace ovrin::tools;

struct Cli {
  std::vector<std::string> config_pairs;
  std::vector<std::string> config_env;
  std::string config_file;
  bool no_config_file = false;
  bool trace = false;
  bool quiet = false;
  double timeout_s = 0;  // 0: not given (the default follows the configuration)
  double start_timeout_s = 10;

  bool tools_json = false;
  bool tools_markdown = false;
  std::string tools_name;
  bool call_json = false;
  std::string call_name;
  std::vector<std::string> call_args;
};

// Time limits are given in seconds with a fraction; below a millisecond nothing can answer, and
// past a day a wait is a mistake (and a double that large would overflow the milliseconds).
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 86400;

CLI::Validator Seconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(v >= kMinSeconds && v <= kMaxSeconds)) {
          return "must be a number of seconds from 0.001 (one millisecond) to 86400 (one day), "
                 "got " + text;
        }
        return "";
      },
      "SECONDS");
}

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

const char* GetEnv(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
  // Chinese descriptions and arguments: libedit and the terminal need the locale's encoding.
  if (std::setlocale(LC_ALL, "") == nullptr || MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");

  // Ours before the first "--", the plugin's after it.
  std::vector<std::string> ours;
  std::vector<std::string> command;
  bool after_dash = false;
  for (int i = 1; i < argc; ++i) {
    if (!after_dash && std::string_view(argv[i]) == "--") {
      after_dash = true;
    } else if (after_dash) {
      command.emplace_back(argv[i]);
    } else {
      ours.emplace_back(argv[i]);
    }
  }

  Cli cli;
  CLI::App app{
      "Runs a plugin built on the Ovrin plugin SDK the way the agent platform's host does: "
      "starts it, grants what it asks for in the handshake, loads it with a configuration, "
      "answers its calls and closes it cleanly."};
  app.name("plugin-host");
  app.set_version_flag("--version", std::string("plugin-host ") + OVRIN_VERSION);
  app.footer(
      "Usage: plugin-host [OPTIONS] SUBCOMMAND [ARGS...] -- COMMAND [ARGS...]\n"
      "  e.g. plugin-host call plotra_list_projects page=2 -- build/plotra-plugin\n"
      "       plugin-host --config-file plotra.json mcp -- build/plotra-plugin\n"
      "Without --config-file the configuration is $XDG_CONFIG_HOME/plugin-host/<plugin id>.json\n"
      "(or ~/.config/plugin-host/<plugin id>.json).\n"
      "Exit status: 0 done, 1 the tool reported failure, 2 bad usage or configuration,\n"
      "3 the plugin failed (did not start, exited, did not answer in time), 130 interrupted.");
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--config", cli.config_pairs,
                 "Configuration setting key=value for this run (repeatable; values are text; "
                 "wins over the file)")
      ->allow_extra_args(false)
      ->type_name("KEY=VALUE");
  app.add_option("--config-env", cli.config_env,
                 "Configuration setting for this run from an environment variable, e.g. "
                 "token=PLOTRA_TOKEN (repeatable; keeps secrets off the command line)")
      ->allow_extra_args(false)
      ->type_name("KEY=VARIABLE");
  auto* file_opt =
      app.add_option("--config-file", cli.config_file,
                     "JSON configuration file (default: one per plugin under "
                     "$XDG_CONFIG_HOME/plugin-host); what the plugin asks the host to store is "
                     "written back to it (mode 0600, folders 0700). Created when missing.")
          ->type_name("FILE");
  app.add_flag("--no-config-file", cli.no_config_file,
               "Use no configuration file: only --config and --config-env, nothing stored")
      ->excludes(file_opt);
  app.add_flag("--trace", cli.trace,
               "Print every frame in both directions, and each HTTP exchange the plugin logs, on "
               "stderr (token masked)");
  app.add_flag("-q,--quiet", cli.quiet, "Do not relay the plugin's standard error");
  app.add_option("--timeout", cli.timeout_s,
                 "Time limit of each call to the plugin, in seconds (0.001 to 86400); default: "
                 "the configuration's timeout (the plugin's limit for one service request, 30 "
                 "when not set) plus 10")
      ->check(Seconds());
  app.add_option("--start-timeout", cli.start_timeout_s,
                 "Time limit for the plugin's handshake, in seconds (0.001 to 86400)")
      ->capture_default_str()
      ->check(Seconds());

  CLI::App* tools_cmd = app.add_subcommand("tools", "List the plugin's tools (or one of them)");
  auto* json_flag = tools_cmd->add_flag("--json", cli.tools_json, "The raw tool definitions");
  tools_cmd->add_flag("--markdown", cli.tools_markdown, "A Markdown table")->excludes(json_flag);
  tools_cmd->add_option("name", cli.tools_name, "Only this tool");
  CLI::App* call_cmd = app.add_subcommand("call", "Run one tool and print its result");
  call_cmd->add_flag("--json", cli.call_json,
                     "Print the whole tool result as one JSON object (for scripts and jq)");
  call_cmd->add_option("name", cli.call_name, "Tool name")->required();
  call_cmd->add_option("args", cli.call_args,
                       "key=value (text for a string parameter, else read by the parameter's "
                       "type), key:=JSON, key=@FILE, one JSON object, or - to read one JSON "
                       "object from standard input");
  CLI::App* shell_cmd = app.add_subcommand(
      "shell",
      "A line prompt for several calls to one plugin process: tools and call as on the command "
      "line, config, secret KEY, help, quit");
  CLI::App* mcp_cmd = app.add_subcommand(
      "mcp",
      "Serve the plugin's tools to an MCP client over standard input and output (the Model "
      "Context Protocol's stdio transport) until the client closes its input");

  std::vector<const char*> parse_argv{argv[0]};
  for (const auto& s : ours) parse_argv.push_back(s.c_str());
  try {
    app.parse(static_cast<int>(parse_argv.size()), parse_argv.data());
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOK : kExitUsage;
  }
  if (command.empty()) {
    PrintErr(nullptr, "missing the plugin command: put it after --, e.g. -- build/plotra-plugin");
    return kExitUsage;
  }

  // Before any thread exists: every thread inherits the blocked signals.
  Interrupts& interrupts = Interrupts::Install();

  HostOptions options;
  auto overrides = RunSettings(cli.config_pairs, cli.config_env, GetEnv, &options.secrets);
  if (!overrides) {
    PrintErr(nullptr, overrides.error().message());
    return kExitUsage;
  }
  options.command = command;
  if (cli.timeout_s > 0) options.call_timeout = Millis(cli.timeout_s);
  options.start_timeout = Millis(cli.start_timeout_s);
  options.trace = cli.trace;
  options.quiet = cli.quiet;
  if (mcp_cmd->parsed()) options.busy_poll = kMcpBusyPoll;
  // The plugin's debug records are where it tells about its own exchanges (HTTP requests).
  if (cli.trace) options.env.push_back("OVRIN_LOG_LEVEL=debug");

  Result<std::unique_ptr<PluginHost>> host = Error("not started");
  if (!cli.config_file.empty() || cli.no_config_file) {
    // A named file (or none) is opened before the plugin starts: a broken file costs no start.
    std::optional<std::string> path;
    if (!cli.config_file.empty()) path = cli.config_file;
    auto store = ConfigStore::Open(path, *overrides);
    if (!store) {
      PrintErr(nullptr, store.error().message());
      return kExitUsage;
    }
    host = PluginHost::Start(std::move(options), std::move(*store), &interrupts);
  } else {
    // The default file is named after the plugin, which only its hello tells.
    host = PluginHost::Start(
        std::move(options),
        [&overrides](const std::string& plugin_id) -> Result<ConfigStore> {
          auto path = DefaultConfigPath(plugin_id, GetEnv);
          if (!path) return UsageError(path.error().message());
          auto store = ConfigStore::Open(*path, *overrides);
          if (!store) return UsageError(store.error().message());
          return store;
        },
        &interrupts);
  }
  if (!host) {
    PrintErr(nullptr, host.error().message());
    return ExitFor(host.error());
  }

  const Redactor& redactor = (*host)->redactor();
  CallOptions call;
  call.json = cli.call_json;
  call.input = ProcessArgInput();
  call.getenv = GetEnv;
  int status = kExitOK;
  if (tools_cmd->parsed()) {
    status = RunTools(**host, cli.tools_name,
                      cli.tools_json       ? ToolsFormat::kJSON
                      : cli.tools_markdown ? ToolsFormat::kMarkdown
                                           : ToolsFormat::kTable);
  } else if (call_cmd->parsed()) {
    status = RunCall(**host, cli.call_name, cli.call_args, call);
  } else if (shell_cmd->parsed()) {
    ShellOptions shell;
    shell.call = call;
    if (auto path = (*host)->ConfigPath()) shell.history_path = HistoryPathFor(*path);
    status = RunShell(**host, interrupts, shell);
  } else if (mcp_cmd->parsed()) {
    McpOptions mcp;
    mcp.trace = cli.trace;
    status = RunMcp(**host, &interrupts, mcp);
  }

  auto stopped = (*host)->Stop();
  if (!stopped) {
    PrintErr(&redactor, stopped.error().message());
    if (status == kExitOK || status == kExitToolFailed) status = kExitPluginFailed;
  }
  if (interrupts.Interrupted()) status = kExitInterrupted;
  return status;
}
