// The HTTP transport of the service client, on libcurl.
//
// One exchange per Client::Do: the request goes out with exactly the headers given (libcurl adds
// only "Host", "Accept: */*" and, when there is content, "Content-Length"; "Expect:
// 100-continue" is suppressed), redirects are followed (at most 10, http and https only), and the
// whole answer is read into memory without a size limit.
//
// Policy, the same for every client in the process:
// - Connections are kept alive and reused process-wide: finished transfers return their libcurl
//   handle, with its open connections, to one pool that any thread may take it from again, so
//   consecutive calls to one service pay no new TCP or TLS handshake. The pool also shares the
//   DNS cache and TLS sessions. It lives until the process ends and is never torn down, because
//   tool-call threads may outlive main.
// - The overall time limit covers connecting, redirects, sending and reading the answer.
// - Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy as libcurl
//   reads them) but are never used for loopback hosts (localhost, 127.0.0.0/8, ::1).
// - TLS peers are verified against the system's certificate store; SSL_CERT_FILE and SSL_CERT_DIR
//   in the environment replace the default CA file and directory.
// - libcurl (libcurl.so.4) is loaded by the first CheckURL or Do, not when the program starts;
//   where it cannot be loaded, both return "load libcurl: <reason>".
//
// Threads: every function may be called from any thread, concurrently. A Client is immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ovrin::plotra::http {

struct Request {
  // "GET", "POST", or any other token sent as is. Without a body, POST still sends
  // "Content-Length: 0"; other methods send no content.
  std::string_view method;
  std::string_view url;
  // Sent in this order, one line each. A name or value holding a control character (other than
  // a tab) is refused before anything is sent, so that no value can smuggle in a header line.
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // nullptr: the request has no content
};

struct Response {
  int64_t status = 0;
  // "404 Not Found": the code and the server's reason phrase from the final status line, or the
  // standard phrase when the protocol carries none (HTTP/2) or the server sent none.
  std::string status_text;
  // The content as read. A failure after the final response's headers arrived (a time limit
  // firing while reading, a connection cut mid-body) is not an error: what was read is kept.
  std::string body;
};

// Checks that `url` is an absolute URL the transport can parse. Error text:
// `parse "<url>": <reason>`.
Result<void> CheckURL(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view ReasonPhrase(int64_t code);

class Client {
 public:
  // timeout: the overall limit of one exchange; must be positive.
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends one request and blocks until the answer is read or the limit passes. An error means no
  // answer was received (refused connection, DNS or TLS failure, the limit before the headers, a
  // redirect loop, an unusable URL or header); its text is libcurl's error text.
  Result<Response> Do(const Request& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace ovrin::plotra::http
