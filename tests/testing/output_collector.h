// What a child process writes to one descriptor (a pipe, a terminal's master side), gathered by a
// thread of its own until the end of that output, for tests to look at and wait on. Every wait is
// bounded by its caller's limit.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ovrin::testing {

class OutputCollector {
 public:
  // Starts reading `fd`, which the owner keeps and closes (after Join, or to end a reader that a
  // grandchild holding the other end would keep waiting).
  void Start(int fd) {
    reader_ = std::thread([this, fd] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a terminal gives EIO once its last user is gone
        std::lock_guard<std::mutex> g(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> g(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~OutputCollector() { Join(); }

  // What was read so far.
  std::string Text() const {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  // Waits until `pred` holds for what was read; false on timeout.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return pred(text_); });
  }
  // Waits until the output has ended; false on timeout.
  bool WaitForEnd(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [this] { return ended_; });
  }
  // Waits for the reading thread itself (unbounded: for an output known to end).
  void Join() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::thread reader_;
  mutable std::mutex mu_;  // guards text_ and ended_
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace ovrin::testing
