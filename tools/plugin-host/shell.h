// The shell: several calls with one plugin process.
//
// Commands: tools [NAME], call NAME ARGS..., config, secret KEY, help, quit (also exit, Ctrl-D or
// the end of input).
//
// On a terminal the line is edited with libedit (emacs keys, arrows), history is kept in a file
// beside the configuration (owner-only, loaded at the start, saved after every line; lines that
// carry a secret are never kept, see KeepInHistory), and Tab
// completes commands, tool names and a tool's parameter names. Ctrl-C at the prompt clears the
// line; during a call it withdraws that call (the connection sends CANCEL) and returns to the
// prompt; SIGTERM or SIGHUP end the session. `secret KEY` asks for the value without echo and
// stores it the way a plugin's own configuration update is stored; Ctrl-C there stores nothing
// and says so.
//
// `tools` and `call` take the words they take on the command line (call.h). A call that fails
// as a call is reported and the prompt comes back: one that ran out of time has been withdrawn
// with a CANCEL, and the plugin goes on serving. Only a plugin that is gone (it exited, closed
// its output, broke the framing or wrote text where frames go) ends the session, with status 3.
//
// Without a terminal the shell reads plain lines (scripts, tests): no editing, no history, and a
// signal ends the session as it ends `call`.
//
// Threads: the main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-host/call.h"
#include "plugin-host/host.h"
#include "plugin-host/interrupt.h"

namespace ovrin::tools {

struct ShellOptions {
  CallOptions call;
  // Where the history lives; none keeps it for the session only.
  std::optional<std::string> history_path;
};

// Runs the shell until quit; the exit status of the session (0, or 3 when the plugin failed, or
// 130 when a signal other than Ctrl-C at a terminal ended it).
int RunShell(PluginHost& host, Interrupts& interrupts, const ShellOptions& options);

// Whether a shell line may be kept in the history: not when it gives a value for a secret
// parameter (a name holding "token", "secret", "password", "passwd", "passphrase", "api_key",
// "apikey", "credential" or "private_key", as key=, key:= or a member of a JSON object at any
// depth), when it is `secret KEY` followed by more words (a value typed on the line), or when it
// holds a secret the host knows (the configuration's token, a value from --config-env or stored
// with `secret`).
bool KeepInHistory(std::string_view line, const Redactor& redactor);

// What Tab offers for the line up to the cursor: the words that may stand where the last word
// (possibly empty) is being typed, each ending as it would be inserted ("call ", "text=").
// Commands first; tool names after `call` and `tools`; parameter names after `call NAME`.
std::vector<std::string> Completions(const std::vector<pluginsdk::ToolDef>& tools,
                                     const std::string& line_before_cursor);

}  // namespace ovrin::tools
