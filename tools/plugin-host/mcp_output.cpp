#include "plugin-host/mcp_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ovrin::tools::mcp {
namespace {

// How often a writer that waits for the client looks at the give-up time.
constexpr int kPollSliceMs = 100;

}  // namespace

LineOutput::LineOutput(int fd, size_t max_queued_bytes)
    : fd_(fd), max_queued_(max_queued_bytes), piece_(PIPE_BUF) {
  // A pipe that polls writable has room for PIPE_BUF bytes at least, so a write that size never
  // blocks; a larger one may, until the client reads. A regular file never makes anyone wait.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) piece_ = 1 << 20;
}

bool LineOutput::Send(std::string message, const std::atomic<bool>* unless) {
  message += '\n';
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (failed_ || GaveUpLocked(Clock::now())) return false;
    if (unless != nullptr && unless->load()) return false;
    if (queued_bytes_ == 0 || queued_bytes_ + message.size() <= max_queued_) break;
    // Backpressure: the client reads slower than the answers come. The writer wakes us as it
    // takes messages off the queue; GiveUpAt wakes us for the end.
    if (give_up_) {
      cv_.wait_until(lock, *give_up_);
    } else {
      cv_.wait(lock);
    }
  }
  queued_bytes_ += message.size();
  queue_.push_back(std::move(message));
  if (writing_) return true;
  writing_ = true;
  Drain(lock);
  return !failed_;
}

void LineOutput::Drain(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty() && !failed_) {
    std::string batch = std::move(queue_.front());
    queue_.pop_front();
    // Answers that piled up while we wrote go out together: one write instead of one each.
    while (!queue_.empty() && batch.size() + queue_.front().size() <= (1u << 20)) {
      batch += queue_.front();
      queue_.pop_front();
    }
    queued_bytes_ -= std::min(queued_bytes_, batch.size());
    cv_.notify_all();
    lock.unlock();
    const bool ok = WriteAll(batch);
    lock.lock();
    if (!ok) {
      failed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
  }
  writing_ = false;
  cv_.notify_all();
}

bool LineOutput::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (GaveUpLocked(Clock::now())) return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    const size_t n = std::min(piece_, bytes.size() - done);
    const ssize_t w = ::write(fd_, bytes.data() + done, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // EPIPE: the client is gone (SIGPIPE is ignored)
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void LineOutput::GiveUpAt(Clock::time_point when) {
  std::lock_guard<std::mutex> g(mu_);
  if (!give_up_ || when < *give_up_) give_up_ = when;
  cv_.notify_all();
}

bool LineOutput::Finish(Clock::time_point deadline) {
  GiveUpAt(deadline);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return failed_ || (queue_.empty() && !writing_); });
  return !failed_ && queue_.empty() && !writing_;
}

bool LineOutput::failed() const {
  std::lock_guard<std::mutex> g(mu_);
  return failed_;
}

}  // namespace ovrin::tools::mcp
