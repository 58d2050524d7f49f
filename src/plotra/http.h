// The HTTP transport of the service client, on libcurl.
//
// One exchange per Client::Do: the request goes out with exactly the headers given (libcurl adds
// only "Host", "Accept: */*" and, when there is content, "Content-Length"; "Expect:
// 100-continue" is suppressed), redirects are followed (at most 10, http and https only), and the
// whole answer is read into memory, up to kMaxBodyBytes.
//
// Redirects are followed here rather than by libcurl, because libcurl sends custom headers to
// whatever host a redirect names: a header marked origin-bound (the service token) goes only to
// the request's own scheme, host and port and is dropped on a redirect anywhere else, and a
// redirect from https to http is refused outright. Otherwise they behave as libcurl's own: a POST
// answered with 301, 302 or 303 goes on as a GET without content, 307 and 308 repeat the request
// as it was, 304 is never followed, and the eleventh redirect fails the exchange.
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
//   in the environment replace the default CA file and directory. A SSL_CERT_FILE that cannot be
//   read is passed over (as OpenSSL's own loader does), so that SSL_CERT_DIR and the default
//   store still verify the service.
// - libcurl (libcurl.so.4) is loaded by the first CheckURL or Do, not when the program starts;
//   where it cannot be loaded, both return "load libcurl: <reason>". It allocates through the C
//   library unless the program has chosen otherwise (UseLibcurlAllocator).
// - Memory: with a budget account in the request, the content is drawn from it before it is
//   read (all of an announced length once the headers are in, else piece by piece), waiting
//   while the budget is spent, at most until Request::memory_wait ends; the transfer stands still
//   meanwhile. The charge comes back with the content (Response::memory).
//
// Threads: every function may be called from any thread, concurrently. A Client is immutable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/budget.h"
#include "common/context.h"
#include "common/error.h"

namespace ovrin::plotra::http {

// The most content one answer may bring. A broken or hostile service must not make the plugin
// read a gigabyte (or an endless stream) into memory; and a reply carries the answer's data twice,
// so an answer anywhere near this size could never reach the host inside its 16 MiB frame anyway.
inline constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

struct Request {
  // "GET", "POST", or any other token sent as is. Without a body, POST still sends
  // "Content-Length: 0"; other methods send no content.
  std::string_view method;
  std::string_view url;
  // Sent in this order, one line each. A name or value holding a control character (other than
  // a tab) is refused before anything is sent, so that no value can smuggle in a header line.
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // nullptr: the request has no content
  // Names (any letter case) of headers that identify the caller: sent only while a redirect stays
  // on the origin (scheme, host and port) of `url`, left out of a request to any other.
  std::vector<std::string> origin_bound_headers;
  // The account the content is drawn from (null: nothing is drawn), and what bounds waiting for
  // it (null: the exchange's own time limit).
  std::shared_ptr<MemoryBudget::Account> memory;
  ContextPtr memory_wait;
};

struct Response {
  int64_t status = 0;
  // "404 Not Found": the code and the server's reason phrase from the final status line, or the
  // standard phrase when the protocol carries none (HTTP/2) or the server sent none.
  std::string status_text;
  // How reading the content of the final response ended.
  enum class Content {
    kWhole,     // body is the whole content
    kCut,       // the transfer failed part way (a time limit firing while reading, a connection
                // reset, broken chunked encoding); read_error is the transport's text
    kTooLarge,  // the content passed kMaxBodyBytes, or announced that it would; reading stopped
    kNoMemory,  // the wait for memory to read it in ended first; read_error says why
  };
  Content content = Content::kWhole;
  std::string read_error;
  // The content, when it arrived whole; empty otherwise, since a part of an answer is no answer.
  // Its capacity leaves room for kBodyPadding zero bytes after the end, so that a parser that
  // reads ahead in blocks can take it where it lies.
  std::string body;
  // What the content was drawn as from Request::memory (nothing without one).
  MemoryBudget::Charge memory;
};

// Spare capacity kept after a whole body (simdjson reads up to 64 bytes past the end).
inline constexpr size_t kBodyPadding = 64;

// Checks that `url` is an absolute URL the transport can parse. Error text:
// `parse "<url>": <reason>`.
Result<void> CheckURL(std::string_view url);

// The allocation functions libcurl is to use, as curl_global_init_mem takes them (all or none).
struct LibcurlAllocator {
  void* (*malloc)(size_t size) = nullptr;
  void (*free)(void* ptr) = nullptr;
  void* (*realloc)(void* ptr, size_t size) = nullptr;
  char* (*strdup)(const char* str) = nullptr;
  void* (*calloc)(size_t count, size_t size) = nullptr;
};

// Has libcurl allocate through `allocator` instead of the C library's functions: a program's
// choice, made once in main before the first CheckURL or Do (libcurl takes its allocator when it
// is loaded, and it is loaded once); one made later has no effect.
void UseLibcurlAllocator(const LibcurlAllocator& allocator);

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view ReasonPhrase(int64_t code);

class Client {
 public:
  // timeout: the overall limit of one exchange; must be positive.
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends one request and blocks until the answer is read or the limit passes. An error means no
  // answer was received (refused connection, DNS or TLS failure, the limit before the headers, a
  // redirect loop or a refused redirect, an unusable URL or header, an option libcurl refused);
  // its text is libcurl's error text, or "Maximum (10) redirects followed", or "refused redirect
  // from https to http: <url>", or "libcurl refused CURLOPT_<NAME>: <reason>" (nothing was sent).
  // A failure after the final response's headers is an answer whose Content says what happened.
  Result<Response> Do(const Request& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace ovrin::plotra::http
