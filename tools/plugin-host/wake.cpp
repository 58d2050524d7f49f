#include "plugin-host/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace ovrin::tools {
namespace {

using std::chrono::steady_clock;

// Polls without sleeping until `fds` have news or `window` has passed; poll's result (0: none).
// Each round yields the CPU: the threads that make the news (the plugin's, the service's) may be
// waiting for this very CPU, and without the yield they waited for our time slice to run out (on
// two CPUs, every other run of the benchmark was as slow as not polling at all).
int PollBusily(pollfd* fds, int nfds, std::chrono::nanoseconds window) {
  const auto until = steady_clock::now() + window;
  for (;;) {
    const int r = ::poll(fds, nfds, 0);
    if (r != 0 || steady_clock::now() >= until) return r;
    ::sched_yield();
  }
}

}  // namespace

WakePipe::WakePipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void WakePipe::Wake() const {
  if (fds_[1] < 0) return;
  const char byte = 1;
  (void)!::write(fds_[1], &byte, 1);
}

void WakePipe::Drain() const {
  if (fds_[0] < 0) return;
  char buf[64];
  while (::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

Waited WaitForInput(int fd, int wake_fd, std::chrono::milliseconds within,
                    std::chrono::nanoseconds spin) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int nfds = wake_fd >= 0 ? 2 : 1;
  std::optional<steady_clock::time_point> until;
  if (within >= std::chrono::milliseconds::zero()) until = steady_clock::now() + within;
  int r = spin > std::chrono::nanoseconds::zero() ? PollBusily(fds, nfds, spin) : 0;
  for (;;) {
    if (r < 0 && errno != EINTR) return Waited::kFailed;
    if (r > 0) break;
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return Waited::kTimedOut;
      timeout_ms = static_cast<int>(left.count());
    }
    r = ::poll(fds, nfds, timeout_ms);
    if (r == 0) return Waited::kTimedOut;
  }
  if (nfds == 2 && fds[1].revents != 0) return Waited::kWoken;
  return Waited::kInput;
}

}  // namespace ovrin::tools
