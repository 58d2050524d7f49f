// plugin-host mcp: the tools of a running plugin served to a Model Context Protocol client.
//
// Transport: MCP's stdio transport. One JSON-RPC 2.0 message per line in each direction, UTF-8,
// on the process's standard input and output; nothing else is ever written to standard output
// (the plugin's standard error and our diagnostics go to standard error).
//
// What a client can do:
//  - initialize: the protocol version is negotiated (the client's when we serve it, else our
//    newest); we offer the capability tools with listChanged, and name the plugin's ID and the
//    version from its hello as serverInfo. notifications/initialized and ping as MCP has them.
//    Any other request before initialize is refused with Invalid Request.
//  - tools/list: the tools the plugin has registered now, each with a JSON Schema made from its
//    parameters (mcp_records.h). notifications/tools/list_changed is sent whenever the plugin
//    registers or unregisters tools.
//  - tools/call: "tool.execute" on the bus with the arguments as given (the plugin coerces
//    them); the tool result as text content, with isError for a failed tool and the data as
//    structuredContent. A name the plugin does not offer is Invalid Params. A call that gets no
//    tool result (the plugin did not answer in time, exited, refused the call) is an error result
//    too, with the reason as its text: a tool call never fails as a call.
//  - notifications/cancelled: the call is withdrawn from the plugin with a CANCEL; its answer, if
//    one still comes, is not sent.
// Calls run in parallel and each is answered exactly once (unless the client cancelled it). Input
// that is not JSON gets Parse Error, a message that is not a request or notification Invalid
// Request, both with id null when the id cannot be read; the server keeps serving either way.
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
// Threads: RunMcp runs on the main thread, which reads standard input, answers what needs no
// plugin and writes each tools/call to the plugin (PluginHost::ExecuteAsync). No thread waits for
// a call: its answer is written by the thread that ends it, most often the host's read loop as
// the plugin's reply arrives (the connection's timer thread for a time limit, the reader for a
// cancellation). The host's read loop also reports tool changes and the plugin's end. RunMcp
// returns once every call has been answered.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>

#include "plugin-host/host.h"
#include "plugin-host/interrupt.h"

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
};

// Serves `host`'s plugin until the end (above). The exit status: 0 when the client closed its
// input, 3 when the plugin ended while serving (reported on standard error; Stop has run), 130
// after a signal. `interrupts` may be null.
int RunMcp(PluginHost& host, Interrupts* interrupts, const McpOptions& options);

}  // namespace ovrin::tools
