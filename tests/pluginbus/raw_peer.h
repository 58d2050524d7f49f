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
#include "pluginbus/framing.h"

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

  void WriteBody(std::string_view body) { WriteRaw(Frame(body)); }
  void WriteEnv(const Envelope& e) { WriteBody(*EncodeEnvelope(e)); }

  // The next frame's body, or nullopt when none arrives in time, the stream ends, or the header
  // announces a length no frame may have.
  std::optional<std::string> ReadBody(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    std::string header;
    if (!ReadExactly(header, kFrameHeaderBytes, deadline)) return std::nullopt;
    const uint32_t n = DecodeFrameHeader(header.data());
    if (!FrameLengthAllowed(n)) return std::nullopt;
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
