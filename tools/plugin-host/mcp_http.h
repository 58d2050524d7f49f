// plugin-host mcp --http: the tools of a running plugin served to MCP clients over the network,
// with the Model Context Protocol's Streamable HTTP transport. What the messages mean is
// mcp_server.h (the same Server as the stdio bridge); this is the HTTP around it.
//
// Endpoint: /mcp on ADDR:PORT (PORT alone: 127.0.0.1; port 0: a free one). "listening on
// http://ADDR:PORT/mcp" goes to standard error once connections are accepted.
//  - POST: one JSON-RPC message (or, in a session of 2025-03-26, a batch). A request is answered
//    with 200 and application/json, except a tools/call that asked for progress, which is
//    answered with a text/event-stream carrying its progress notifications and then its answer;
//    a request the client cancelled gets an event stream with no message. What the server tells
//    about a request answered as application/json (a plugin's log lines for its call) goes to the
//    session's own stream. Notifications and responses only: 202 with no body. initialize opens
//    a session, whose ID comes back in Mcp-Session-Id; every later request must carry it (400
//    without, 404 for one unknown or ended). Content-Type other than application/json: 415; an
//    Accept that does not take both application/json and text/event-stream: 406; unparsable
//    JSON: 400 with a Parse error; an MCP-Protocol-Version we do not serve: 400; while
//    draining: 503.
//  - GET: the session's own stream (list_changed, log records), one at a time (409 for a second);
//    an Accept without text/event-stream: 406. Until a stream is open the session keeps the
//    latest of its notifications (up to 1 MiB) and the stream starts with them. No event IDs and no
//    resumption (Last-Event-ID is not read): a client that reconnects gets what came since.
//  - DELETE: ends the session (its calls are cancelled and answered); 200.
//  - other methods on /mcp: 405 with Allow.
//  - GET /healthz: 200 "ok" while the plugin serves, 503 when it is gone or we are draining; no
//    authentication, for load balancers and service managers.
//
// Security: every request but /healthz carries `Authorization: Bearer <secret>`, the secret read
// from the environment variable that --bearer-env names (then taken out of the environment, so
// the plugin never sees it); missing or wrong: 401 with `WWW-Authenticate: Bearer`, compared in
// time that does not depend on the secret's contents. --no-auth drops that, and is refused on an
// address that is not loopback. Served on loopback, a Host or Origin that is not a loopback name
// (localhost, 127.0.0.1, [::1], any port) gets 403; elsewhere an Origin must be loopback or one
// that --allow-origin names. The secret is never logged.
//
// Bounds: at most --max-sessions sessions (the next initialize: 503); a session with no request,
// no stream and no call for --session-idle is ended; request bodies over 4 MiB: 413; the answers
// to tools/call waiting for clients that read slowly, on call streams or as application/json,
// hold at most 16 MiB a session and 64 MiB in all (past that a call's stream is ended and its
// answer dropped; a JSON answer is replaced by an error result saying so), and a write that
// waits 10 s for the client cuts the connection, so a stalled reader costs bounded memory and
// one thread, and other sessions are served by other threads. While what a session holds, with
// what its calls still running are expected to bring (each as much as its latest answer), would
// pass its share, its next tools/call requests wait before they are sent to the plugin (at most
// the call's time limit, then an error result saying why; an ending session or server answers
// them at once), so that a client that stopped reading does not keep the plugin busy with
// answers that could only be dropped. At most 128 calls in flight per session (mcp_server.h).
// Connections: at most --max-sessions + 256 are served at once, each by a thread of its own,
// and 64 more may wait for a thread; the next is answered 503 at once, without being read, and
// closed (after at most 2 s in which the client may read the answer).
// One access-log line per request on standard error: method, path, status, session (its first 8
// characters), duration.
//
// End: SIGTERM (or SIGINT, SIGHUP) drains: no new connections, running calls may finish for up
// to 10 s, then every session is ended (calls still running are cancelled and answered) and
// RunMcpHttp returns 0 for SIGTERM, 130 for the others. When the plugin's output ends, it
// returns 3 with the reason on standard error, as the stdio bridge does.
//
// Threads: RunMcpHttp runs on the main thread, which waits for the end and ends idle sessions;
// the HTTP server's threads (one per connection, up to a bound) read requests and wait for their
// answers; the accepting thread answers the connections refused, and one more thread closes them;
// answers are given by whichever thread ends a call (mcp_server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin-host/host.h"
#include "plugin-host/interrupt.h"
#include "plugin-host/mcp.h"

namespace ovrin::tools {

struct McpHttpOptions {
  std::string listen;      // --http: ADDR:PORT, [IPv6]:PORT or PORT
  std::string bearer_env;  // --bearer-env: the variable holding the secret
  bool no_auth = false;    // --no-auth: loopback only
  std::vector<std::string> allow_origins;  // --allow-origin
  size_t max_sessions = 64;
  std::chrono::milliseconds session_idle = std::chrono::minutes(30);
};

// The checked options and the bound socket, made before the plugin starts: a port in use or a
// refused --no-auth costs no plugin start.
class McpHttpListener;

struct McpHttpRefusal {
  int status;  // the exit status: 1 the address cannot be served as asked, 2 bad usage
  std::string message;
};

// Deletes a listener (the type is incomplete outside mcp_http.cpp).
struct McpHttpListenerDeleter {
  void operator()(McpHttpListener* listener) const;
};
using McpHttpListenerPtr = std::unique_ptr<McpHttpListener, McpHttpListenerDeleter>;

// Checks `options`, reads the secret (and removes its variable from this process's environment,
// which the plugin inherits: call before any other thread exists), binds the socket. Null with
// `refusal` filled when it cannot.
McpHttpListenerPtr BindMcpHttp(const McpHttpOptions& options, McpHttpRefusal* refusal);

// Serves `host`'s plugin on `listener` until the end (above). `interrupts` may be null.
int RunMcpHttp(PluginHost& host, Interrupts* interrupts, McpHttpListener& listener,
               const McpOptions& options);

}  // namespace ovrin::tools
