// One tool call as a person runs it, from `call` or from the shell: the arguments read against the
// tool's declared parameters, the call, and what is printed; and the two ways of printing.
//
// Threads: the main thread (PrintErr may also be called before any host exists).
#pragma once

#include <functional>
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

// Reads the arguments against the tool's parameters (an unknown tool or parameter, or a value of
// the wrong type, is reported before anything is sent), runs the tool and prints the outcome.
// Returns the exit status it earns: 0, 1 (success false), 2 (usage), 3 (the plugin failed) or
// 130 (interrupted).
int RunCall(PluginHost& host, const std::string& name, const std::vector<std::string>& args,
            const CallOptions& options);

// The exit status for an error of the host: 130 for an interruption, 2 for a usage problem, else 3.
int ExitFor(const Error& err);

}  // namespace ovrin::tools
