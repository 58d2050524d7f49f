// The one-shot wake-up and the small mutex the task pool parks its threads with: a Set is never
// lost, whether it comes before the wait or while the waiter sleeps; a wait that ran out leaves
// the event unset; the mutex excludes under contention of more threads than cores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wake.h"
#include "sync.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovrin::testing::Failures;
using ovrin::testing::Latch;

TEST(WakeEventTest, KeepsOneSetForTheNextWaitAndLeavesAMissedWaitUnset) {
  WakeEvent event;
  // Deadlines already past: a wait then only looks at the event.
  EXPECT_FALSE(event.WaitUntil(Clock::now())) << "an event never set";
  event.Set();
  event.Set();
  EXPECT_TRUE(event.WaitUntil(Clock::now())) << "a Set before the wait was lost";
  EXPECT_FALSE(event.WaitUntil(Clock::now())) << "two Sets were kept as two";
  EXPECT_FALSE(event.WaitUntil(Clock::now() - 1s)) << "a deadline long past";
  event.Set();
  event.Wait();  // returns at once: the event is set
  EXPECT_FALSE(event.WaitUntil(Clock::now())) << "Wait did not consume the event";
}

// Two threads hand a turn back and forth many times, each waking the other: some Sets come while
// the other thread sleeps, some before it has gone to sleep, some while its wait times out (the
// short deadlines), and not one may be lost. Every wait is bounded; a lost Set fails the test.
TEST(WakeEventTest, NoSetIsLostBetweenTwoThreads) {
  constexpr int kTurns = 20000;
  struct Shared {
    WakeEvent ping, pong;
    Failures failures;
    Latch done;
  };
  auto shared = std::make_shared<Shared>();
  // Waits for `event` in short slices, as a lingering worker does, up to a 10 s bound in all.
  auto await = [](WakeEvent& event) {
    const auto bound = Clock::now() + 10s;
    while (Clock::now() < bound) {
      if (event.WaitUntil(Clock::now() + 20us)) return true;
    }
    return false;
  };
  std::thread other([shared, await] {
    for (int i = 0; i < kTurns; ++i) {
      if (!shared->failures.Check(await(shared->ping), "no ping " + std::to_string(i))) break;
      shared->pong.Set();
    }
    shared->done.CountDown();
  });
  for (int i = 0; i < kTurns; ++i) {
    shared->ping.Set();
    if (!await(shared->pong)) {
      ADD_FAILURE() << "no pong " << i;
      break;
    }
  }
  if (!shared->done.Wait(10s)) {
    other.detach();
    FAIL() << "the other thread did not finish";
  }
  other.join();
  EXPECT_TRUE(shared->failures.All().empty()) << shared->failures.All().front();
}

// A waiter without a deadline that has gone to sleep is woken by a Set from another thread.
TEST(WakeEventTest, WakesAWaiterThatSleeps) {
  struct Shared {
    WakeEvent event;
    Latch woke;
  };
  auto shared = std::make_shared<Shared>();
  std::thread waiter([shared] {
    shared->event.Wait();
    shared->woke.CountDown();
  });
  // Mostly after the waiter has gone to sleep; either way the Set must end its wait.
  std::this_thread::sleep_for(10ms);
  shared->event.Set();
  if (!shared->woke.Wait(10s)) {
    waiter.detach();
    FAIL() << "the Set did not wake the waiter";
  }
  waiter.join();
}

// More threads than cores take the lock in turn, many of them sleeping for it: the count guarded
// by it comes out exact (and the sanitizer tree sees every access ordered), and a thread that
// finds it held is refused by try_lock.
TEST(LeanMutexTest, ExcludesUnderContentionAndTryLockRefusesWhileHeld) {
  constexpr int kThreads = 16, kRounds = 5000;
  struct Shared {
    LeanMutex mu;
    long count = 0;  // guarded by mu
    Latch done{kThreads};
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<LeanMutex> g(shared->mu);
        // A read and a later write: an interleaving without the lock would lose an increment.
        const long seen = shared->count;
        if (i % 64 == 0) std::this_thread::yield();
        shared->count = seen + 1;
      }
      shared->done.CountDown();
    });
  }
  if (!shared->done.Wait(60s)) {
    for (auto& t : threads) t.detach();
    FAIL() << "the threads did not finish: a sleeper was never woken";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->count, long{kThreads} * kRounds);

  std::unique_lock<LeanMutex> held(shared->mu);
  bool taken = true;
  std::thread([&] {
    taken = shared->mu.try_lock();
    if (taken) shared->mu.unlock();
  }).join();
  EXPECT_FALSE(taken) << "try_lock took a held lock";
  held.unlock();
  ASSERT_TRUE(shared->mu.try_lock());
  shared->mu.unlock();
}

}  // namespace
}  // namespace ovrin
