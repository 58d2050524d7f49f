// ServeMain: the whole of a plugin program's main, for any plugin on the SDK.
//
//   int main(int argc, char** argv) {
//     auto plugin = std::make_shared<MyPlugin>();
//     return ovrin::pluginsdk::ServeMain(argc, argv, plugin, {.name = "my-plugin",
//                                                             .version = "1.0.0"});
//   }
//
// In order, it:
//  - answers --version with "<name> <version>" and --help with the help text (exit status 0);
//    other arguments are ignored, as a host passes none;
//  - refuses to run with standard input on a terminal, where a person would see binary frames and
//    a program that seems to hang: one line on standard error saying how a plugin is run
//    ("<name>: this is a plugin for the Ovrin agent host ... plugin-host shell -- <name>"),
//    exit status 2;
//  - sets the log level from OVRIN_LOG_LEVEL (debug, info, warn or error; anything else keeps
//    info), so that a host's "trace this plugin" reaches the plugin's own debug records;
//  - refuses to serve a plugin whose tools AddTool refused (ToolPluginBase::RefusedTools): each
//    error as a line "<name>: <error>" on standard error, exit status 1;
//  - asks for the capabilities of `caps`, else those of OVRIN_PLUGIN_CAPS, else the fewest that
//    the plugin's kinds use (MinimalCaps) with `extra_caps`;
//  - ignores SIGPIPE, so that a host that has gone away shows up as write errors that end serving
//    in order, and asks for a 1 MiB output pipe where the system allows it (a large reply then
//    crosses it in a few hand-overs instead of hundreds);
//  - serves over standard input and output until the host closes the stream, then ends the
//    process with status 0; when serving cannot start (a refused handshake), with the error's text
//    as one line on standard error and status 1.
//
// After serving, ServeMain does not return: it flushes the standard streams and ends the process
// at once (std::_Exit), since request tasks may still be running on threads of their own, and
// static destructors must not run underneath them. Every other path returns the exit status, for
// main to return.
//
// Threads: call it once, from main, before the program has started threads of its own that log
// or write to standard output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"

namespace ovrin::pluginsdk {

struct ServeOptions {
  // The program's name in --version, --help and the messages; empty: the last part of argv[0].
  std::string name = {};
  // What --version prints after the name; empty: the name alone.
  std::string version = {};
  // The --help text as it is; empty: a few lines made from the name.
  std::string help = {};
  // The capabilities to ask for, as they are; empty: see above.
  std::vector<std::string> caps = {};
  // Asked for beside the minimal set (not beside `caps` or OVRIN_PLUGIN_CAPS): the host calls the
  // plugin makes itself, such as "plugin.config.update" for SDK::UpdatePluginConfig.
  std::vector<std::string> extra_caps = {};
  // The bounds of serving; empty: the defaults of ServeLimits.
  std::optional<ServeLimits> limits = {};
  // Called with the SDK once it is made, before serving, on the calling thread: where a plugin
  // binds what its tools call on the SDK. Keep a weak reference there: the SDK owns the plugin.
  std::function<void(const std::shared_ptr<SDK>&)> setup = {};
};

// The fewest capabilities that the plugin's kinds use: "tool.register" and "tool.unregister" for a
// ToolPlugin; "hook.register" and "hook.unregister" for a HookPlugin that has hooks (every
// ToolPluginBase is a HookPlugin, most with none); "perception.emit" for a PTPlugin.
std::vector<std::string> MinimalCaps(const Plugin& plugin);

// See above. `plugin` must not be null.
int ServeMain(int argc, char** argv, std::shared_ptr<Plugin> plugin,
              const ServeOptions& options = {});
// The same, with the plugin made by `make` only once it is to be served (not for --version,
// --help or a terminal).
int ServeMain(int argc, char** argv, const ServeOptions& options,
              const std::function<std::shared_ptr<Plugin>()>& make);

}  // namespace ovrin::pluginsdk
