// Waking a thread only when it sleeps: a one-shot event on a Linux futex.
//
// It keeps its whole state in one atomic word and enters the kernel only when a thread must
// actually sleep, or when one sleeps that must be woken. A condition variable does more: its
// notify goes through its own bookkeeping and the mutex beside it, and the woken thread takes that
// mutex again. On a virtual machine, where every entry into the kernel and every wake-up is
// costly, a thread pool that hands over thousands of tasks a second pays for each of those.
//
// Memory order: a Set happens before the Wait that it ends returns. Not a cancellation point;
// allocates nothing.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace ovrin {

namespace futex_detail {

// Sleeps while *word == expected, until woken or until `deadline` (CLOCK_MONOTONIC, absolute; null:
// no deadline). True when the deadline has passed; any other return (a wake, a changed word, a
// signal) is for the caller to tell apart by looking at the word again.
inline bool Wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                            FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
  return rc != 0 && errno == ETIMEDOUT;
}

inline void WakeOne(std::atomic<uint32_t>* word) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

}  // namespace futex_detail

// A wake-up for one waiting thread. Set marks the event and wakes the waiter if, and only if, it
// sleeps; a Set before the Wait is kept, and the Wait then returns at once without a system call.
// Each Wait that returns true consumes the event; Sets that meet an event already set are one.
//
// Threads: Set from any thread; WaitUntil and Wait from one thread at a time (the owner of the
// event, say a worker thread waiting for its next task).
class WakeEvent {
 public:
  WakeEvent() = default;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Set() {
    if (state_.exchange(kSet, std::memory_order_release) == kSleeping) {
      futex_detail::WakeOne(&state_);
    }
  }

  // True once the event is set (and consumes it); false when `deadline` passes first, leaving
  // the event as it is: a Set after that is kept for the next wait.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock of a futex's absolute deadline.
    const auto since = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec at{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::nanoseconds(since - secs).count())};
    return Await(&at);
  }

  // Returns once the event is set, and consumes it.
  void Wait() { (void)Await(nullptr); }

 private:
  static constexpr uint32_t kClear = 0, kSet = 1, kSleeping = 2;

  bool Await(const timespec* deadline) {
    uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == kSet) {
        if (state_.compare_exchange_weak(s, kClear, std::memory_order_acquire)) return true;
        continue;
      }
      if (s == kClear &&
          !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      if (futex_detail::Wait(&state_, kSleeping, deadline)) {
        s = kSleeping;
        // Nobody set it meanwhile: the wait ends unmet. Otherwise the Set that came last wins.
        if (state_.compare_exchange_strong(s, kClear, std::memory_order_acquire)) return false;
        continue;
      }
      s = state_.load(std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kClear};
};

}  // namespace ovrin
