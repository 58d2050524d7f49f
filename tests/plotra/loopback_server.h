// Real HTTP peers for the client tests, all on 127.0.0.1 with an ephemeral port.
//
// LoopbackServer: a cpp-httplib server (plain or TLS) that records every request it receives
// (method, raw target, headers, body, the client's port) and answers through a handler.
// RawServer: a plain socket server that records the exact request bytes and writes a canned byte
// answer, for what cpp-httplib does not let a test control (header order, reason phrases, a body
// cut short).
//
// Both stop in their destructor (the scope guard); every wait inside them is bounded, so a broken
// client makes a test fail, never hang.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listen.h"

namespace ovrin::plotra::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  httplib::Headers headers;
  std::string body;
  int remote_port = -1;
};

struct ServerOptions {
  // 1: every answer says "Connection: close", so that stopping the server never waits for an idle
  // keep-alive connection. Tests about reuse raise it.
  size_t keep_alive_max = 1;
  // How long the server keeps an idle connection open. Long enough that a test's consecutive
  // requests never race it, even in sanitizer builds; stopping the server does not wait for it.
  time_t keep_alive_seconds = 2;
  // TLS when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler, ServerOptions options = {})
      : handler_(std::move(handler)) {
    if (!options.cert_file.empty()) {
      server_ = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(),
                                                     options.key_file.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->set_keep_alive_max_count(options.keep_alive_max);
    server_->set_keep_alive_timeout(options.keep_alive_seconds);
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(SeenRequest{req.method, req.target, req.headers, req.body,
                                    req.remote_port});
      }
      handler_(req, res);
    };
    server_->Get(".*", record);
    server_->Post(".*", record);
    port_ = ovrin::testing::BindLoopback(*server_);
    if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  ~LoopbackServer() {
    if (!thread_.joinable()) return;
    // stop() is a no-op until the accept loop runs; the socket already listens, so this only
    // waits for the thread to get going.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_->stop();
    CloseConnections();
    thread_.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ > 0 && server_->is_valid(); }
  int port() const { return port_; }
  std::string url() const {
    return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // stop() closes only the listening socket: a connection the client keeps idle in its pool holds
  // its server thread (and so the join) for the whole keep-alive time. cpp-httplib gives no handle
  // on the accepted sockets, so they are found among this process's descriptors: a socket whose
  // local end is this server's port. Shutting it down wakes the thread, which then closes it.
  // Clients in this process hold the other end (an ephemeral local port), so they are never hit.
  void CloseConnections() const {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd <= 2 || fd == ::dirfd(dir)) continue;
      sockaddr_storage local{};
      socklen_t len = sizeof(local);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
          local.ss_family != AF_INET) {
        continue;
      }
      sockaddr_storage peer{};
      len = sizeof(peer);
      if (ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port) == port_ &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    ::closedir(dir);
  }

  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A blocking gate for handlers that must hold an answer back: Wait returns when Open is called
// or after `limit`, whichever comes first.
class Gate {
 public:
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Accepts connections one after another; for each, reads one request (headers and a
// Content-Length body) and hands the connection to `respond`, which writes the answer. The
// connection is closed afterwards.
class RawServer {
 public:
  using Respond = std::function<void(int fd, const std::string& request)>;

  explicit RawServer(Respond respond) : respond_(std::move(respond)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }

  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stop_; }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // True when fd became readable within 100 ms.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  void Loop() {
    while (!stop_) {
      if (!Readable(listen_fd_)) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      if (ReadRequest(fd, request)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(request);
        }
        respond_(fd, request);
      }
      ::close(fd);
    }
  }

  // Reads up to the end of the headers plus Content-Length bytes; gives up after 5 s.
  bool ReadRequest(int fd, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t want = std::string::npos;
    char buf[4096];
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (want != std::string::npos && out.size() >= want) return true;
      if (!Readable(fd)) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
      const size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t length = 0;
        const std::string head = out.substr(0, end);
        const size_t cl = head.find("\r\nContent-Length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 18));
        want = end + 4 + length;
      }
    }
    return want != std::string::npos && out.size() >= want;
  }

  Respond respond_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace ovrin::plotra::testing
