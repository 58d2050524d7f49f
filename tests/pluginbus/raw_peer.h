// The far end of a socketpair, read and written as raw frames with bounded waits.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/stream.h"
#include "pluginbus/envelope.h"

namespace ovrin::pluginbus::testing {

class RawPeer {
 public:
  // Makes the pair; `near()` is the descriptor for the side under test.
  RawPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    near_ = fds[0];
    far_ = fds[1];
  }
  ~RawPeer() {
    CloseFar();
  }
  int near() const { return near_; }
  int far() const { return far_; }
  std::shared_ptr<FdStream> NearStream() {
    return std::make_shared<FdStream>(near_, near_, FdStream::OnClose::kCloseFds);
  }

  void CloseFar() {
    if (far_ >= 0) ::close(far_);
    far_ = -1;
  }

  void WriteRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(far_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  static std::string Frame(std::string_view body) {
    std::string f(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    f.append(body);
    return f;
  }

  void WriteBody(std::string_view body) { WriteRaw(Frame(body)); }
  void WriteEnv(const Envelope& e) { WriteBody(*EncodeEnvelope(e)); }

  // The next frame's body, or nullopt when none arrives in time or the stream ends.
  std::optional<std::string> ReadBody(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    std::string header;
    if (!ReadExactly(header, 4, deadline)) return std::nullopt;
    uint32_t n = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                 (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
    std::string body;
    if (!ReadExactly(body, n, deadline)) return std::nullopt;
    return body;
  }

  std::optional<Envelope> ReadEnv(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto body = ReadBody(within);
    if (!body) return std::nullopt;
    auto v = json::Parse(*body);
    if (!v) return std::nullopt;
    auto e = DecodeEnvelope(std::move(*v));
    if (!e) return std::nullopt;
    return std::move(*e);
  }

 private:
  bool ReadExactly(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline) {
    out.clear();
    out.reserve(n);
    char buf[65536];
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{far_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t got = ::read(far_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  int near_ = -1;
  int far_ = -1;
};

}  // namespace ovrin::pluginbus::testing
