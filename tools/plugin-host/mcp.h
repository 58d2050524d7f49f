// plugin-host mcp: the tools of a running plugin served to a Model Context Protocol client over
// MCP's stdio transport.
//
// Transport: one JSON-RPC 2.0 message per line in each direction, UTF-8, on the process's
// standard input and output; nothing else is ever written to standard output (the plugin's
// standard error and our diagnostics go to standard error). What the messages mean is
// mcp_server.h; this is the reading and writing around it, one client, one Session.
//
// Input that is not JSON gets Parse Error with id null; the server keeps serving. A JSON array is
// a batch: in a session that negotiated 2025-03-26 each of its messages is handled and their
// answers go out together as one array, once every one of them has been answered (nothing when
// none needs an answer); otherwise it is Invalid Request, as the other versions have no batches.
//
// Bounds: a message of more than 16 MiB (what one frame to the plugin can carry) is refused
// unread; at most 128 calls run at once (more get an error result saying so); at most 64 MiB of
// answers wait for a client that reads slowly (then whoever answers waits, up to the end).
//
// End: when the client closes its input, or on SIGINT/SIGTERM/SIGHUP, the calls still running
// are cancelled and answered ("cancelled: ..."), what is queued is written for up to 2 seconds,
// and RunMcp returns. When the plugin's output ends first, its pending calls fail with error
// results, the plugin is stopped, and the failure with the plugin's last line of standard error
// is printed on standard error.
//
// Threads: RunMcp runs on the main thread, which reads standard input and hands each message to
// the server. No thread waits for a call: its answer is written by the thread that ends it, most
// often the host's read loop as the plugin's reply arrives (see mcp_server.h). RunMcp returns
// once every call has been answered.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "plugin-host/host.h"
#include "plugin-host/interrupt.h"
#include "plugin-host/mcp_server.h"

namespace ovrin::tools {

// The bridge adds two hand-overs to every call, client to plugin and back, and the reply's is the
// one a quick call waits for: the host's read loop sleeps while the plugin works, and waking it
// (on a virtual machine, a halted CPU woken through the hypervisor) can cost more than a quick
// call's own work. So while replies keep coming within this time of the previous frame, the read
// loop polls for them before it sleeps (PollWindow: a client at rest, or a service that takes
// milliseconds, soon costs no polling).
inline constexpr std::chrono::microseconds kMcpBusyPoll{300};

struct McpOptions {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  // Every MCP message on the host's diagnostic lines ("mcp <- " from the client, "mcp -> " to
  // it), any token masked.
  bool trace = false;
  // serverInfo.version: plugin-host's own.
  std::string server_version;
  // Which tools are served (--tools, --exclude-tools, --read-only).
  mcp::Filters filters;
  // The environment, for the advice on a failed call (AdviceFor); null: none.
  std::function<const char*(const char*)> getenv;
};

// Serves `host`'s plugin until the end (above). The exit status: 0 when the client closed its
// input, 2 when a filter names a tool the plugin does not have (said on standard error, before
// anything is read), 3 when the plugin ended while serving (reported on standard error; Stop has
// run), 130 after a signal. `interrupts` may be null.
int RunMcp(PluginHost& host, Interrupts* interrupts, const McpOptions& options);

// `line` (an MCP message) as --trace prints it: any token member's value masked.
std::string TraceText(std::string_view line);

}  // namespace ovrin::tools
