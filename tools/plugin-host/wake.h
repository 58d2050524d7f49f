// Waiting for input that another thread may call off: a wake pipe beside the descriptor read.
//
// plugin-host's readers (the plugin's output, the MCP client's lines, the shell's terminal) block
// in poll(2) on their descriptor and on a wake descriptor that another thread makes readable to
// end the wait: a Close, a signal taken by the Interrupts thread, the plugin's end. Both halves
// live here, once: the pipe that wakes, and the wait that watches it beside the input.
//
// Threads: WaitForInput on the reading thread; Wake from any thread; Drain by the one that owns
// the reading (nothing else may read the pipe).
#pragma once

#include <chrono>

namespace ovrin::tools {

// A pipe whose reading end becomes readable once Wake has been called, until Drain.
class WakePipe {
 public:
  // Both ends non-blocking and closed on exec. When the system refuses a pipe, fd() is -1 and
  // Wake does nothing: a waiter then has to look now and then for itself.
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // The end to wait on.
  int fd() const { return fds_[0]; }
  // Any thread. One byte; a pipe already full is readable anyway, so a failed write loses nothing.
  void Wake() const;
  // Reads whatever Wake left, so that fd() is no longer readable.
  void Drain() const;

 private:
  int fds_[2] = {-1, -1};
};

// What ended a wait for input.
enum class Waited {
  kInput,     // the descriptor is readable: data, its end, or an error that the read reports
  kWoken,     // the wake descriptor is readable (it wins when both are)
  kTimedOut,  // `within` passed
  kFailed,    // poll itself failed; errno says why
};

inline constexpr std::chrono::milliseconds kWaitForever{-1};

// Waits until `fd` or `wake_fd` (-1: none) is readable, at most `within` (kWaitForever: no
// limit). A signal does not end the wait. With `spin` > 0 the two are first polled without
// sleeping for up to that long, each round yielding the CPU (see PollWindow, child.h).
Waited WaitForInput(int fd, int wake_fd, std::chrono::milliseconds within = kWaitForever,
                    std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero());

}  // namespace ovrin::tools
