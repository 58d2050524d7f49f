// plugin-host: runs a plugin the way the agent platform's host does, for a person at a terminal.
//
//   plugin-host [options] SUBCOMMAND [ARGS...] -- COMMAND [ARGS...]
//
// Everything after the first "--" is the plugin's command line, taken as it stands; everything
// before it is ours, parsed with CLI11. Exit status: 0 done; 1 the tool answered success=false;
// 2 bad usage or configuration; 3 the plugin failed (did not start, exited, did not answer in
// time); 130 interrupted.
#include <clocale>
#include <csignal>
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
#include "plugin-host/mcp_http.h"
#include "plugin-host/render.h"
#include "plugin-host/shell.h"

namespace {

using namespace ovrin;
using namespace ovrin::tools;

// CLI11 writes each parsed value straight into these fields through the references bound in
// DeclareOptions and DeclareSubcommands, so a Cli must outlive the parse that fills it.
struct Cli {
  std::vector<std::string> config_pairs;
  std::vector<std::string> config_env;
  std::string config_file;
  bool no_config_file = false;
  bool trace = false;
  bool quiet = false;
  double timeout_s = 0;  // 0: not given (the default follows the configuration)
  // The default handshake limit is 10 seconds; capture_default_str makes the help show it.
  double start_timeout_s = 10;

  bool tools_json = false;
  bool tools_markdown = false;
  std::string tools_name;
  bool call_json = false;
  std::string call_name;
  std::vector<std::string> call_args;
  mcp::Filters mcp_filters;
  McpHttpOptions mcp_http;
  // The idle limit defaults to 1800 seconds (30 minutes) and is turned into milliseconds only when
  // --http is given.
  double session_idle_s = 1800;
};

// Time limits are given in seconds with a fraction; below a millisecond nothing can answer, and
// past a day a wait is a mistake (and a double that large would overflow the milliseconds).
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 86400;

// The validator accepts by returning an empty string and rejects by returning the message. strtod
// must consume the whole text: "5s" fails on *end, "0" falls below kMinSeconds, and NaN fails
// because every comparison with it is false.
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

// Rounds to the nearest millisecond: 0.0015 s is 1.5 ms, which becomes 2 ms; 86400 s becomes
// 86,400,000 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

// A plain function with getenv's signature, handed to the code that takes an environment lookup as
// a callback.
const char* GetEnv(const char* name) { return std::getenv(name); }

// Our words, before the first "--", and the plugin's command line after it.
struct Words {
  std::vector<std::string> ours;
  std::vector<std::string> command;
};

// Skips argv[0]. Only the first "--" splits: "call x -- p -- q" gives ours {call, x} and command
// {p, --, q}.
Words SplitAtDashes(int argc, char** argv) {
  Words words;
  bool after_dash = false;
  for (int i = 1; i < argc; ++i) {
    if (!after_dash && std::string_view(argv[i]) == "--") {
      after_dash = true;
    } else if (after_dash) {
      words.command.emplace_back(argv[i]);
    } else {
      words.ours.emplace_back(argv[i]);
    }
  }
  return words;
}

// Declares the options that come before the subcommand; each is bound to a field of cli.
void DeclareOptions(CLI::App& app, Cli& cli) {
  app.name("plugin-host");
  app.set_version_flag("--version", std::string("plugin-host ") + OVRIN_VERSION);
  app.footer(
      "Usage: plugin-host [OPTIONS] SUBCOMMAND [ARGS...] -- COMMAND [ARGS...]\n"
      "  e.g. plugin-host call plotra_list_projects page=2 -- build/plotra-plugin\n"
      "       plugin-host --config-file plotra.json mcp -- build/plotra-plugin\n"
      "       plugin-host --config-file plotra.json mcp --read-only -- build/plotra-plugin\n"
      "       MCP_TOKEN=... plugin-host --config-file plotra.json mcp --http 8080 \\\n"
      "           --bearer-env MCP_TOKEN -- build/plotra-plugin\n"
      "Without --config-file the configuration is $XDG_CONFIG_HOME/plugin-host/<plugin id>.json\n"
      "(or ~/.config/plugin-host/<plugin id>.json).\n"
      "Exit status: 0 done, 1 the tool reported failure, 2 bad usage or configuration,\n"
      "3 the plugin failed (did not start, exited, did not answer in time), 130 interrupted.");
  // Exactly one subcommand must be given. fallthrough lets parent options such as --trace also be
  // written after the subcommand's name.
  app.require_subcommand(1);
  app.fallthrough();
  // allow_extra_args(false) makes each --config take one value, so a following word is not
  // swallowed as a second setting.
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
  // Giving both --no-config-file and --config-file is a parse error.
  app.add_flag("--no-config-file", cli.no_config_file,
               "Use no configuration file: only --config and --config-env, nothing stored")
      ->excludes(file_opt);
  app.add_flag("--trace", cli.trace,
               "Print every frame in both directions, and each HTTP exchange the plugin logs, on "
               "stderr (token masked)");
  app.add_flag("-q,--quiet", cli.quiet, "Do not relay the plugin's standard error");
  // No default is captured: the zero in Cli means the option was not given, and SetHostOptions
  // then leaves the host's own default in place.
  app.add_option("--timeout", cli.timeout_s,
                 "Time limit of each call to the plugin, in seconds (0.001 to 86400); default: "
                 "the configuration's timeout (the plugin's limit for one service request, 30 "
                 "when not set) plus 10")
      ->check(Seconds());
  app.add_option("--start-timeout", cli.start_timeout_s,
                 "Time limit for the plugin's handshake, in seconds (0.001 to 86400)")
      ->capture_default_str()
      ->check(Seconds());
}

struct Subcommands {
  CLI::App* tools;
  CLI::App* call;
  CLI::App* shell;
  CLI::App* mcp;
};

Subcommands DeclareSubcommands(CLI::App& app, Cli& cli) {
  Subcommands sub{};
  sub.tools = app.add_subcommand("tools", "List the plugin's tools (or one of them)");
  auto* json_flag = sub.tools->add_flag("--json", cli.tools_json, "The raw tool definitions");
  // --json and --markdown on tools exclude each other, so RunSubcommand never sees both set.
  sub.tools->add_flag("--markdown", cli.tools_markdown, "A Markdown table")->excludes(json_flag);
  sub.tools->add_option("name", cli.tools_name, "Only this tool");
  sub.call = app.add_subcommand("call", "Run one tool and print its result");
  sub.call->add_flag("--json", cli.call_json,
                     "Print the whole tool result as one JSON object (for scripts and jq)");
  // call needs a tool name; the remaining words all go to args.
  sub.call->add_option("name", cli.call_name, "Tool name")->required();
  sub.call->add_option("args", cli.call_args,
                       "key=value (text for a string parameter, else read by the parameter's "
                       "type), key:=JSON, key=@FILE, one JSON object, or - to read one JSON "
                       "object from standard input");
  sub.shell = app.add_subcommand(
      "shell",
      "A line prompt for several calls to one plugin process: tools and call as on the command "
      "line, config, secret KEY, help, quit");
  sub.mcp = app.add_subcommand(
      "mcp",
      "Serve the plugin's tools to an MCP client over standard input and output (the Model "
      "Context Protocol's stdio transport) until the client closes its input");
  // delimiter(',') splits "a,b" into two entries, and repeated uses of the option append to the
  // same list.
  sub.mcp
      ->add_option("--tools", cli.mcp_filters.only,
                   "Serve only these tools (comma-separated; repeatable)")
      ->delimiter(',')
      ->type_name("NAME,...");
  sub.mcp
      ->add_option("--exclude-tools", cli.mcp_filters.exclude,
                   "Do not serve these tools (comma-separated; repeatable)")
      ->delimiter(',')
      ->type_name("NAME,...");
  sub.mcp->add_flag("--read-only", cli.mcp_filters.read_only,
                    "Serve only the tools the plugin marks read-only; the others are refused");
  auto* http = sub.mcp
                   ->add_option("--http", cli.mcp_http.listen,
                                "Serve MCP clients over HTTP (Streamable HTTP) at /mcp on this "
                                "address instead of standard input and output; a port alone "
                                "means 127.0.0.1, port 0 a free one")
                   ->type_name("ADDR:PORT");
  // needs(http) makes this option a parse error without --http; the same holds for the HTTP
  // options below.
  sub.mcp
      ->add_option("--bearer-env", cli.mcp_http.bearer_env,
                   "The environment variable holding the secret every HTTP client sends as "
                   "\"Authorization: Bearer <secret>\" (never on the command line)")
      ->type_name("VARIABLE")
      ->needs(http);
  sub.mcp
      ->add_flag("--no-auth", cli.mcp_http.no_auth,
                 "Serve HTTP clients without authentication (refused unless the address is "
                 "loopback)")
      ->needs(http);
  sub.mcp
      ->add_option("--allow-origin", cli.mcp_http.allow_origins,
                   "An Origin allowed to call (repeatable; loopback origins always are), e.g. "
                   "https://agent.example.com")
      ->type_name("ORIGIN")
      ->needs(http);
  // The number of sessions is bounded to the range 1 to 100000.
  sub.mcp
      ->add_option("--max-sessions", cli.mcp_http.max_sessions,
                   "HTTP sessions open at once, at most")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000))
      ->needs(http);
  sub.mcp
      ->add_option("--session-idle", cli.session_idle_s,
                   "Seconds after which a session without requests, stream or calls is ended "
                   "(0.001 to 86400)")
      ->capture_default_str()
      ->check(Seconds())
      ->needs(http);
  return sub;
}

// Parses our words into the options; the exit status when that ends the run (--help,
// --version, a mistake), else nullopt.
std::optional<int> Parse(CLI::App& app, const char* argv0, const std::vector<std::string>& ours) {
  // CLI11 expects the program name first. The pointers borrow from `ours`, which must stay alive
  // through parse.
  std::vector<const char*> parse_argv{argv0};
  for (const auto& s : ours) parse_argv.push_back(s.c_str());
  try {
    app.parse(static_cast<int>(parse_argv.size()), parse_argv.data());
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text and returns CLI11's code; 0 (from --help or
    // --version) maps to kExitOK, anything else to kExitUsage.
    const int rc = app.exit(e);
    return rc == 0 ? kExitOK : kExitUsage;
  }
  return std::nullopt;
}

void SetHostOptions(const Cli& cli, std::vector<std::string> command, bool serving_mcp,
                    HostOptions& options) {
  options.command = std::move(command);
  // Only a positive value overrides the host's default call limit; the validator already rejects
  // any value below 0.001.
  if (cli.timeout_s > 0) options.call_timeout = Millis(cli.timeout_s);
  options.start_timeout = Millis(cli.start_timeout_s);
  options.trace = cli.trace;
  options.quiet = cli.quiet;
  // The mcp subcommand is the only one that sets busy_poll.
  if (serving_mcp) options.busy_poll = kMcpBusyPoll;
  // The plugin's debug records are where it tells about its own exchanges (HTTP requests).
  if (cli.trace) options.env.push_back("OVRIN_LOG_LEVEL=debug");
}

using Settings = std::vector<std::pair<std::string, json::Value>>;

// Starts the plugin with its configuration. Errors of the configuration are usage errors.
Result<std::unique_ptr<PluginHost>> StartHost(const Cli& cli, HostOptions options,
                                              const Settings& overrides, Interrupts& interrupts) {
  // With a named file or --no-config-file the store is opened here; otherwise its path is known
  // only after the plugin's hello.
  if (!cli.config_file.empty() || cli.no_config_file) {
    // A named file (or none) is opened before the plugin starts: a broken file costs no start.
    std::optional<std::string> path;
    // With --no-config-file the path stays nullopt, so ConfigStore::Open gets no file.
    if (!cli.config_file.empty()) path = cli.config_file;
    auto store = ConfigStore::Open(path, overrides);
    if (!store) return UsageError(store.error().message());
    return PluginHost::Start(std::move(options), std::move(*store), &interrupts);
  }
  // The default file is named after the plugin, which only its hello tells.
  return PluginHost::Start(
      std::move(options),
      [&overrides](const std::string& plugin_id) -> Result<ConfigStore> {
        // This runs inside Start, once the hello has named the plugin; it captures overrides by
        // reference, and the overrides live in main for the whole run.
        auto path = DefaultConfigPath(plugin_id, GetEnv);
        if (!path) return UsageError(path.error().message());
        auto store = ConfigStore::Open(*path, overrides);
        if (!store) return UsageError(store.error().message());
        return store;
      },
      &interrupts);
}

// Dispatches to the one parsed subcommand; require_subcommand(1) ensures exactly one of the four
// checks matches.
int RunSubcommand(const Subcommands& sub, const Cli& cli, PluginHost& host,
                  Interrupts& interrupts, McpHttpListener* http) {
  CallOptions call;
  call.json = cli.call_json;
  call.input = ProcessArgInput();
  call.getenv = GetEnv;
  if (sub.tools->parsed()) {
    // --json takes precedence over --markdown, and the table is the default.
    return RunTools(host, cli.tools_name,
                    cli.tools_json       ? ToolsFormat::kJSON
                    : cli.tools_markdown ? ToolsFormat::kMarkdown
                                         : ToolsFormat::kTable);
  }
  if (sub.call->parsed()) return RunCall(host, cli.call_name, cli.call_args, call);
  if (sub.shell->parsed()) {
    ShellOptions shell;
    shell.call = call;
    // A history file is kept only when the host reports a configuration path; its name is derived
    // from that path.
    if (auto path = host.ConfigPath()) shell.history_path = HistoryPathFor(*path);
    return RunShell(host, interrupts, shell);
  }
  if (sub.mcp->parsed()) {
    McpOptions mcp;
    mcp.trace = cli.trace;
    mcp.server_version = OVRIN_VERSION;
    mcp.filters = cli.mcp_filters;
    mcp.getenv = GetEnv;
    // A bound listener means HTTP was asked for; otherwise MCP is served over standard input and
    // output.
    if (http != nullptr) return RunMcpHttp(host, &interrupts, *http, mcp);
    return RunMcp(host, &interrupts, mcp);
  }
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  // Chinese descriptions and arguments: libedit and the terminal need the locale's encoding.
  if (std::setlocale(LC_ALL, "") == nullptr || MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");

  Words words = SplitAtDashes(argc, argv);
  Cli cli;
  CLI::App app{
      "Runs a plugin built on the Ovrin plugin SDK the way the agent platform's host does: "
      "starts it, grants what it asks for in the handshake, loads it with a configuration, "
      "answers its calls and closes it cleanly."};
  DeclareOptions(app, cli);
  const Subcommands sub = DeclareSubcommands(app, cli);
  // Parsing comes before the check below, so --help and --version work without a "--" or a plugin
  // command.
  if (auto rc = Parse(app, argv[0], words.ours)) return *rc;
  // The command is checked only after parsing succeeds, so a usage error is reported by CLI11
  // first.
  if (words.command.empty()) {
    PrintErr(nullptr, "missing the plugin command: put it after --, e.g. -- build/plotra-plugin");
    return kExitUsage;
  }

  // Before the plugin starts, which is never handed the secret, and before any thread exists,
  // as the secret's variable leaves the environment here.
  McpHttpListenerPtr http;
  // Binding happens before the plugin starts, so a refused address or missing secret ends the run
  // without starting it.
  if (sub.mcp->parsed() && !cli.mcp_http.listen.empty()) {
    McpHttpOptions http_options = cli.mcp_http;
    http_options.session_idle = Millis(cli.session_idle_s);
    McpHttpRefusal refusal{};
    http = BindMcpHttp(http_options, &refusal);
    if (!http) {
      PrintErr(nullptr, refusal.message);
      // The refusal supplies its own exit status.
      return refusal.status;
    }
  }

  // Before any thread exists: every thread inherits the blocked signals.
  Interrupts& interrupts = Interrupts::Install();

  HostOptions options;
  // Collects --config and --config-env settings, adding the values to options.secrets; a bad pair
  // is a usage error, exit 2.
  auto overrides = RunSettings(cli.config_pairs, cli.config_env, GetEnv, &options.secrets);
  if (!overrides) {
    PrintErr(nullptr, overrides.error().message());
    return kExitUsage;
  }
  // words.command is moved into options here and is empty afterwards.
  SetHostOptions(cli, std::move(words.command), sub.mcp->parsed(), options);
  auto host = StartHost(cli, std::move(options), *overrides, interrupts);
  if (!host) {
    PrintErr(nullptr, host.error().message());
    // ExitFor maps the start error to its status: 2 for configuration errors from StartHost, and
    // other statuses for errors of other kinds.
    return ExitFor(host.error());
  }

  // http.get() is null unless --http was bound.
  int status = RunSubcommand(sub, cli, **host, interrupts, http.get());
  // The plugin is stopped whatever the subcommand returned.
  auto stopped = (*host)->Stop();
  if (!stopped) {
    PrintErr(&(*host)->redactor(), stopped.error().message());
    // A failed stop turns 0 or 1 into 3; statuses such as 2 and 130 are left as they are.
    if (status == kExitOK || status == kExitToolFailed) status = kExitPluginFailed;
  }
  // Served over HTTP, SIGTERM is how a service manager ends it: a drained end is a clean one.
  const bool drained = http && interrupts.Signal() == SIGTERM && status == kExitOK;
  // For example, a signal during a call that returned 1 yields 130, while SIGTERM ending an HTTP
  // server whose status is 0 keeps 0.
  if (interrupts.Interrupted() && !drained) status = kExitInterrupted;
  return status;
}
