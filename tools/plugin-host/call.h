// One tool call as a person runs it, and the tool list, from the command line or from the shell:
// both take the same words (`call [--json] NAME ARGS...`, `tools [--json|--markdown] [NAME]`),
// read here once for both. Also the two ways of printing.
//
// Threads: the main thread (PrintErr may also be called before any host exists).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin-host/args.h"
#include "plugin-host/host.h"
#include "plugin-host/mask.h"

namespace ovrin::tools {

inline constexpr int kExitOK = 0;
inline constexpr int kExitToolFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPluginFailed = 3;
inline constexpr int kExitInterrupted = 130;

// What plugin-host prints for a person goes through these: secrets masked (in every spelling),
// control characters shown escaped, a line feed at the end. PrintErr prefixes "plugin-host: ";
// `redactor` may be null before the plugin runs.
void PrintOut(const Redactor& redactor, const std::string& text);
void PrintErr(const Redactor* redactor, const std::string& text);

struct CallOptions {
  bool json = false;  // the whole result as one JSON object instead of the text for a person
  ArgInput input;     // where @FILE and "-" read from
  std::function<const char*(const char*)> getenv;  // for the advice on network failures
};

// Reads the arguments against the tool's parameters and checks them (pluginsdk/check_args.h: an
// unknown tool or parameter, a value of the wrong type, one not in its enum, is reported before
// anything is sent; a missing required one is left to the plugin), runs the tool and prints the
// outcome.
// Returns the exit status it earns: 0, 1 (success false), 2 (usage), 3 (the plugin failed) or
// 130 (interrupted). `failure`, when given, receives the call's error when the call itself
// failed (no tool result), for a caller that goes on after it (IsPluginLost says whether it can).
int RunCall(PluginHost& host, const std::string& name, const std::vector<std::string>& args,
            const CallOptions& options, std::optional<Error>* failure = nullptr);

// The exit status for an error of the host: 130 for an interruption, 2 for a usage problem, else 3.
int ExitFor(const Error& err);

// How `tools` shows the tools: a full table (the command line's default), a name and description
// per line (the shell's default), the raw definitions, or a Markdown table.
enum class ToolsFormat { kTable, kBrief, kJSON, kMarkdown };

struct ToolsRequest {
  std::optional<ToolsFormat> format;  // none: the caller's default
  std::string name;                   // empty: every tool
};
// The words after `tools`: --json, --markdown (not both), and at most one tool name. Errors:
// "tools: --json and --markdown exclude each other", "tools: unknown option --x", "tools: one
// tool name at most".
Result<ToolsRequest> ParseToolsWords(const std::vector<std::string>& words);

// Prints the tools, or the one named (an unknown name is reported with a suggestion: exit 2).
int RunTools(const PluginHost& host, const std::string& name, ToolsFormat format);

struct CallRequest {
  bool json = false;  // --json, anywhere among the words (no argument is written that way)
  std::string name;
  std::vector<std::string> args;
};
// The words after `call`: [--json] NAME ARGS... Error: "usage: call [--json] NAME [JSON |
// key=value ...]" when no name is given.
Result<CallRequest> ParseCallWords(const std::vector<std::string>& words);

}  // namespace ovrin::tools
