// LineOutput: messages to an MCP client, one per line, on a descriptor that other threads never
// write to (standard output).
//
// Any thread may send. A message is queued, and the thread that finds nobody writing writes the
// queue out (several messages in one write when they have piled up) before it returns; the
// others return at once. So no thread of its own, no hand-over for a lone answer, and no lock
// held while writing. Lines are written whole and in the order they were queued.
//
// A client that stops reading must not stall a server for ever: writes wait for the descriptor
// with poll in short slices, in pieces a pipe takes without blocking (PIPE_BUF), so that a
// writer notices GiveUpAt's time. Queued bytes are bounded: a sender waits while the queue holds
// more than the bound, until the writer makes room or the give-up time passes. A write error (the
// client closed its end: EPIPE) drops the queue and every later message.
//
// Threads: every method from any thread. mu_ guards the queue and the state below it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace ovrin::tools::mcp {

class LineOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` is not owned (it stays open). At most `max_queued_bytes` wait to be written; a message
  // larger than that is still taken once the queue is empty.
  LineOutput(int fd, size_t max_queued_bytes);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Queues `message` with a line feed and, when no other thread is writing, writes the queue out.
  // false when the message was dropped: writing failed before, the give-up time has passed, or
  // `unless` was set by the time the message would have been queued (a notification about a
  // request whose answer, queued after that flag was set, must come last).
  bool Send(std::string message, const std::atomic<bool>* unless = nullptr);

  // From `when` on, writers stop waiting for the client (the line in progress is left cut) and
  // later messages are dropped.
  void GiveUpAt(Clock::time_point when);

  // Waits until everything queued has been written (true), a write failed, or `deadline` passed
  // (false); the give-up time becomes `deadline` in any case.
  bool Finish(Clock::time_point deadline);

  // A write failed (the client closed its end).
  bool failed() const;

 private:
  // Writes the queue out; `lock` holds mu_ on entry and exit, not while writing.
  void Drain(std::unique_lock<std::mutex>& lock);
  // Writes all of `bytes`; false on a write error or when the give-up time has passed.
  bool WriteAll(const std::string& bytes);
  bool GaveUpLocked(Clock::time_point now) const { return give_up_ && now >= *give_up_; }

  const int fd_;
  const size_t max_queued_;
  size_t piece_;  // bytes per write: PIPE_BUF unless the descriptor is a regular file

  mutable std::mutex mu_;
  std::condition_variable cv_;  // room in the queue, the queue written, the give-up time set
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;  // a thread is in Drain
  bool failed_ = false;
  std::optional<Clock::time_point> give_up_;  // none: writers wait for the client as long as needed
};

}  // namespace ovrin::tools::mcp
