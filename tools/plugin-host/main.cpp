// plugin-host: runs a plugin the way the agent platform's host does, for a person at a terminal.
//
//   plugin-host [options] SUBCOMMAND [ARGS...] -- COMMAND [ARGS...]
//
// Everything after the first "--" is the plugin's command line, taken as it stands; everything
// before it is ours, parsed with CLI11. Exit status: 0 done; 1 the tool answered success=false;
// 2 bad usage or configuration; 3 the plugin failed (did not start, exited, did not answer in
// time); 130 interrupted.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "plugin-host/args.h"
#include "plugin-host/config_store.h"
#include "plugin-host/host.h"
#include "plugin-host/interrupt.h"
#include "plugin-host/mask.h"
#include "plugin-host/render.h"

namespace {

using namespace ovrin;
using namespace ovrin::tools;

constexpr int kExitOK = 0;
constexpr int kExitToolFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPluginFailed = 3;
constexpr int kExitInterrupted = 130;

struct Cli {
  std::vector<std::string> config_pairs;
  std::string config_file;
  bool trace = false;
  bool quiet = false;
  double timeout_s = 30;
  double start_timeout_s = 10;

  bool tools_json = false;
  bool tools_markdown = false;
  std::string call_name;
  std::vector<std::string> call_args;
};

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

void PrintOut(const Redactor& r, const std::string& text) {
  std::string out = r.Scrub(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Set once the plugin runs: errors may quote what the plugin said, and so the token.
const Redactor* g_redactor = nullptr;

void PrintErr(const std::string& text) {
  std::string out = "plugin-host: " + (g_redactor != nullptr ? g_redactor->Scrub(text) : text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

int ExitFor(const Error& err) {
  return err.Is(ErrInterrupted()) ? kExitInterrupted : kExitPluginFailed;
}

// One tool call as the `call` subcommand and the shell run it; returns the exit status it earns.
int RunCall(PluginHost& host, const std::string& name, const std::vector<std::string>& raw_args) {
  auto args = ParseToolArgs(raw_args);
  if (!args) {
    PrintErr(args.error().message());
    return kExitUsage;
  }
  auto result = host.Call(name, *args);
  if (!result) {
    PrintErr(result.error().message());
    return ExitFor(result.error());
  }
  PrintOut(host.redactor(), RenderToolResult(*result));
  return result->Success ? kExitOK : kExitToolFailed;
}

// Reads lines from standard input, giving up when a signal arrives (the wake descriptor).
class LineReader {
 public:
  explicit LineReader(int wake_fd) : wake_fd_(wake_fd) {}

  std::optional<std::string> Next() {
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (wake_fd_ >= 0 && fds[1].revents != 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int wake_fd_;
  std::string buf_;
  bool eof_ = false;
};

constexpr const char* kShellHelp =
    "commands:\n"
    "  tools [NAME]                      the tools (all, briefly; or one in full)\n"
    "  call NAME [JSON | key=value ...]  run a tool, e.g. call plotra_list_projects page=2\n"
    "  config                            the configuration the host keeps (token masked)\n"
    "  help                              this text\n"
    "  quit                              unload the plugin and leave (also: exit, end of input)";

int RunShell(PluginHost& host, Interrupts& interrupts) {
  const bool interactive = ::isatty(STDIN_FILENO) != 0;
  const std::string prompt = (host.PluginID().empty() ? "plugin" : host.PluginID()) + "> ";
  if (interactive) {
    PrintOut(host.redactor(), std::to_string(host.Tools().size()) +
                                  " tools loaded; type help for the commands.");
  }
  LineReader reader(interrupts.wake_fd());
  int status = kExitOK;
  for (;;) {
    if (interactive) {
      std::fputs(prompt.c_str(), stdout);
      std::fflush(stdout);
    }
    auto line = reader.Next();
    if (!line) break;
    auto words = SplitShellLine(*line);
    if (!words) {
      PrintErr(words.error().message());
      continue;
    }
    if (words->empty()) continue;
    const std::string& cmd = words->front();
    if (cmd == "quit" || cmd == "exit") break;
    if (cmd == "help") {
      PrintOut(host.redactor(), kShellHelp);
    } else if (cmd == "config") {
      auto text = json::MarshalIndent(json::Value(MaskedCopy(host.Config())));
      PrintOut(host.redactor(), text.ok() ? *text : "?");
    } else if (cmd == "tools") {
      std::vector<pluginsdk::ToolDef> chosen;
      for (const auto& t : host.Tools()) {
        if (words->size() < 2 || t.Name == (*words)[1]) chosen.push_back(t);
      }
      if (words->size() >= 2 && chosen.empty()) {
        PrintErr("no tool named " + (*words)[1]);
      } else if (words->size() >= 2) {
        PrintOut(host.redactor(), RenderToolTable(chosen));
      } else {
        size_t width = 0;
        for (const auto& t : chosen) width = std::max(width, t.Name.size());
        std::string text;
        for (const auto& t : chosen) {
          text += t.Name + std::string(width - t.Name.size() + 2, ' ') + t.Description + "\n";
        }
        PrintOut(host.redactor(), text);
      }
    } else if (cmd == "call") {
      if (words->size() < 2) {
        PrintErr("usage: call NAME [JSON | key=value ...]");
        continue;
      }
      const std::vector<std::string> args(words->begin() + 2, words->end());
      const int rc = RunCall(host, (*words)[1], args);
      if (rc == kExitPluginFailed || rc == kExitInterrupted) {
        status = rc;
        break;
      }
    } else {
      PrintErr("unknown command: " + cmd + " (try help)");
    }
  }
  if (interrupts.Interrupted() && status == kExitOK) status = kExitInterrupted;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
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
  app.footer(
      "Usage: plugin-host [OPTIONS] SUBCOMMAND [ARGS...] -- COMMAND [ARGS...]\n"
      "  e.g. plugin-host --config token=t call plotra_list_projects page=2 -- build/plotra-plugin\n"
      "Exit status: 0 done, 1 the tool reported failure, 2 bad usage or configuration,\n"
      "3 the plugin failed (did not start, exited, did not answer in time), 130 interrupted.");
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--config", cli.config_pairs,
                 "Configuration setting key=value for this run (repeatable; values are text; "
                 "wins over --config-file)")
      ->allow_extra_args(false)
      ->type_name("KEY=VALUE");
  app.add_option("--config-file", cli.config_file,
                 "JSON configuration file; what the plugin asks the host to store is written back "
                 "to it (mode 0600). Created when missing.")
      ->type_name("FILE");
  app.add_flag("--trace", cli.trace,
               "Print every frame in both directions on stderr (token masked)");
  app.add_flag("-q,--quiet", cli.quiet, "Do not relay the plugin's standard error");
  app.add_option("--timeout", cli.timeout_s, "Time limit of each call to the plugin, in seconds")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--start-timeout", cli.start_timeout_s,
                 "Time limit for the plugin's handshake, in seconds")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  CLI::App* tools_cmd = app.add_subcommand("tools", "List the plugin's tools");
  auto* json_flag = tools_cmd->add_flag("--json", cli.tools_json, "The raw tool definitions");
  tools_cmd->add_flag("--markdown", cli.tools_markdown, "A Markdown table")->excludes(json_flag);
  CLI::App* call_cmd = app.add_subcommand("call", "Run one tool and print its result");
  call_cmd->add_option("name", cli.call_name, "Tool name")->required();
  call_cmd->add_option("args", cli.call_args,
                       "One JSON object, or key=value pairs (a value is JSON when it parses as "
                       "JSON, else text)");
  CLI::App* shell_cmd =
      app.add_subcommand("shell", "A line prompt: tools, call ..., config, help, quit");

  std::vector<const char*> parse_argv{argv[0]};
  for (const auto& s : ours) parse_argv.push_back(s.c_str());
  try {
    app.parse(static_cast<int>(parse_argv.size()), parse_argv.data());
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOK : kExitUsage;
  }
  if (command.empty()) {
    PrintErr("missing the plugin command: put it after --, e.g. -- build/plotra-plugin");
    return kExitUsage;
  }

  // Before any thread exists: every thread inherits the blocked signals.
  Interrupts& interrupts = Interrupts::Install();

  std::vector<std::pair<std::string, json::Value>> overrides;
  for (const auto& pair : cli.config_pairs) {
    auto kv = ParseKeyText(pair);
    if (!kv) {
      PrintErr("--config: " + kv.error().message());
      return kExitUsage;
    }
    overrides.push_back(std::move(*kv));
  }
  std::optional<std::string> config_path;
  if (!cli.config_file.empty()) config_path = cli.config_file;
  auto store = ConfigStore::Open(config_path, overrides);
  if (!store) {
    PrintErr(store.error().message());
    return kExitUsage;
  }

  HostOptions options;
  options.command = command;
  options.call_timeout = Millis(cli.timeout_s);
  options.start_timeout = Millis(cli.start_timeout_s);
  options.trace = cli.trace;
  options.quiet = cli.quiet;
  auto host = PluginHost::Start(std::move(options), std::move(*store), &interrupts);
  if (!host) {
    PrintErr(host.error().message());
    return ExitFor(host.error());
  }

  g_redactor = &(*host)->redactor();
  int status = kExitOK;
  if (tools_cmd->parsed()) {
    const auto& tools = (*host)->Tools();
    PrintOut((*host)->redactor(), cli.tools_json       ? RenderToolJSON(tools)
                                  : cli.tools_markdown ? RenderToolMarkdown(tools)
                                                       : RenderToolTable(tools));
  } else if (call_cmd->parsed()) {
    status = RunCall(**host, cli.call_name, cli.call_args);
  } else if (shell_cmd->parsed()) {
    status = RunShell(**host, interrupts);
  }

  auto stopped = (*host)->Stop();
  if (!stopped) {
    PrintErr(stopped.error().message());
    if (status == kExitOK || status == kExitToolFailed) status = kExitPluginFailed;
  }
  if (interrupts.Interrupted()) status = kExitInterrupted;
  g_redactor = nullptr;
  return status;
}
