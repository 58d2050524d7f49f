// Waking a thread only when it sleeps: a one-shot event and a small mutex on Linux futexes.
//
// Both keep their whole state in one atomic word and enter the kernel only when a thread must
// actually sleep, or when one sleeps that must be woken. std::condition_variable and glibc's mutex
// do more: a notify goes through the condition variable's own bookkeeping and the mutex beside it,
// and once a glibc mutex has been waited for, its word says "contended" until someone takes it
// uncontended again, so the next unlock makes a system call whether a thread sleeps or not. On a
// virtual machine, where every entry into the kernel and every wake-up is costly, a thread pool
// that hands over thousands of tasks a second pays for each of those.
//
// Memory order: a Set happens before the Wait that it ends returns; an unlock happens before the
// lock that follows it. Neither is a cancellation point; neither allocates.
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

// A mutex (lock/unlock/try_lock, for std::unique_lock and std::lock_guard) for short critical
// sections. A thread that finds it held sleeps at once: spinning measured no better, and on two
// cores shared by dozens of threads the holder is as likely preempted as running. unlock makes a
// system call only when a thread sleeps and none has been woken yet, so a lock that was once
// contended costs nothing more afterwards. Not recursive, not fair: a thread that comes along may
// take it before a woken one.
//
// Threads: any; unlock by the thread that holds it.
class LeanMutex {
 public:
  LeanMutex() = default;
  LeanMutex(const LeanMutex&) = delete;
  LeanMutex& operator=(const LeanMutex&) = delete;

  void lock() {
    uint32_t v = 0;
    if (word_.compare_exchange_weak(v, kLocked, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }

  bool try_lock() {
    uint32_t v = word_.load(std::memory_order_relaxed);
    while ((v & kLocked) == 0) {
      if (word_.compare_exchange_weak(v, v | kLocked, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock() {
    uint32_t v = word_.fetch_sub(kLocked, std::memory_order_release) - kLocked;
    // Wakes one sleeper, unless none sleeps, one woken has not yet looked, or the lock has been
    // taken again already (its holder's unlock wakes one then).
    while (v >= kSleeper && (v & (kWoken | kLocked)) == 0) {
      if (word_.compare_exchange_weak(v, v | kWoken, std::memory_order_relaxed)) {
        futex_detail::WakeOne(&word_);
        return;
      }
    }
  }

 private:
  // The word: kLocked, kWoken (a sleeper has been woken and not yet looked at the lock), and
  // the count of threads sleeping or about to, in steps of kSleeper.
  static constexpr uint32_t kLocked = 1, kWoken = 2, kSleeper = 4;

  void LockSlow() {
    uint32_t v = word_.fetch_add(kSleeper, std::memory_order_relaxed) + kSleeper;
    for (;;) {
      if ((v & kLocked) == 0) {
        if (word_.compare_exchange_weak(v, (v - kSleeper) | kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      // A sleeper never sleeps on a word that says one has been woken: it sees the word changed
      // and comes back here, so a woken mark always has a thread awake behind it that clears it.
      (void)futex_detail::Wait(&word_, v & ~kWoken, nullptr);
      v = word_.fetch_and(~kWoken, std::memory_order_relaxed) & ~kWoken;
    }
  }

  std::atomic<uint32_t> word_{0};
};

}  // namespace ovrin
