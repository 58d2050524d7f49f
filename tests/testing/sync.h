// Bounded waits for tests: a test waits for the event it needs, never for a fixed time, and never
// longer than its bound, so that a fault fails the test instead of hanging it.
//
// WaitUntil polls a condition that has no one to signal it (a count kept by the code under test);
// Latch is for events a test's own code signals. Both return false when the bound passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::testing {

// True as soon as pred() holds; false once `bound` has passed without it. The first checks follow
// each other closely (most conditions hold within microseconds), later ones back off to 5 ms.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::microseconds(50);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

// A count that threads bring down to zero; Wait returns once it is zero or the bound has passed.
class Latch {
 public:
  explicit Latch(size_t count = 1) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void CountDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return count_ == 0; });
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_;
};

// What went wrong on threads a test started. gtest's ASSERT_* on such a thread only leaves that
// thread's function, and a failure there cannot stop the test; so the threads record what they saw
// and the test thread checks it after joining them: EXPECT_THAT(failures.All(), IsEmpty()).
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(std::move(what));
  }
  // Records `what` when `ok` is false; returns ok, so a thread can stop at its first failure.
  bool Check(bool ok, std::string what) {
    if (!ok) Add(std::move(what));
    return ok;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

}  // namespace ovrin::testing
