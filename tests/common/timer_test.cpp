// Timer: entries run once each, in time order, on the timer's thread; cancelled ones never run.
#include "common/timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "sync.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What the entries of one test did, in the order they ran.
class RunLog {
 public:
  std::function<void()> Entry(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> g(mu_);
      ran_.push_back(name);
      threads_.push_back(std::this_thread::get_id());
      done_.CountDown();
    };
  }
  explicit RunLog(size_t expected) : done_(expected) {}
  bool Wait() { return done_.Wait(); }
  std::vector<std::string> ran() {
    std::lock_guard<std::mutex> g(mu_);
    return ran_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ran_;
  std::vector<std::thread::id> threads_;
  testing::Latch done_;
};

TEST(TimerTest, RunsEachEntryOnceInTimeOrderOnItsThread) {
  RunLog log(4);
  Timer timer;
  // Holds the thread until every entry is in, however slowly they are made: it comes before
  // all but "past", so none of the others can run before the gate opens.
  testing::Latch gate;
  timer.At(Clock::now(), [&] { (void)gate.Wait(); });
  const auto now = Clock::now();
  timer.At(now + 3ms, log.Entry("c"));
  timer.At(now + 1ms, log.Entry("a"));
  timer.At(now + 2ms, log.Entry("b"));
  timer.At(now - 1s, log.Entry("past"));  // due already
  gate.CountDown();
  ASSERT_TRUE(log.Wait());
  EXPECT_THAT(log.ran(), ElementsAre("past", "a", "b", "c"));
  for (const auto& id : log.threads()) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, log.threads().front()) << "one thread runs them all";
  }
}

TEST(TimerTest, AnEarlierEntryWakesTheSleepingThread) {
  RunLog log(1);
  Timer timer;
  std::atomic<pid_t> tid{0};
  testing::Latch first;
  timer.At(Clock::now(), [&] {
    tid = testing::ThisThreadId();
    first.CountDown();
  });
  ASSERT_TRUE(first.Wait());
  timer.At(Clock::now() + 1h, log.Entry("late"));
  // Asleep until the late entry; the new one must not wait for it.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::BlockedInSyscall(tid, SYS_futex); }));
  timer.At(Clock::now(), log.Entry("now"));
  ASSERT_TRUE(log.Wait());
  EXPECT_THAT(log.ran(), ElementsAre("now"));
}

TEST(TimerTest, CancelledEntriesNeverRun) {
  RunLog log(1);
  std::atomic<bool> cancelled_ran{false};
  Timer timer;
  // The timer's thread is held in a first entry while the others come due, so that the doomed
  // one is cancelled when it is due, however slow the machine.
  ovrin::testing::Latch cancelled;
  const auto now = Clock::now();
  timer.At(now, [&] { (void)cancelled.Wait(); });
  const Timer::Entry doomed = timer.At(now + 1ms, [&] { cancelled_ran = true; });
  const Timer::Entry kept = timer.At(now + 2ms, log.Entry("kept"));
  std::this_thread::sleep_until(now + 2ms);
  EXPECT_TRUE(timer.Cancel(doomed));
  EXPECT_FALSE(timer.Cancel(doomed)) << "only once";
  cancelled.CountDown();
  ASSERT_TRUE(log.Wait());
  EXPECT_FALSE(cancelled_ran.load());
  EXPECT_FALSE(timer.Cancel(kept)) << "it has run";
}

TEST(TimerTest, EntriesMayBeMadeAndCancelledFromInsideAnEntry) {
  RunLog log(1);
  Timer timer;
  std::atomic<bool> cancelled_ran{false};
  timer.At(Clock::now(), [&] {
    const Timer::Entry e = timer.At(Clock::now() + 1h, [&] { cancelled_ran = true; });
    EXPECT_TRUE(timer.Cancel(e));
    timer.At(Clock::now(), log.Entry("second"));
  });
  ASSERT_TRUE(log.Wait());
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(TimerTest, DestroyedByItsOwnEntry) {
  testing::Latch destroyed;
  auto timer = std::make_shared<std::unique_ptr<Timer>>(std::make_unique<Timer>());
  (*timer)->At(Clock::now(), [timer, &destroyed] {
    timer->reset();  // the thread finishes on its own once this returns
    destroyed.CountDown();
  });
  ASSERT_TRUE(destroyed.Wait());
}

TEST(TimerTest, EntriesLeftAtDestructionNeverRun) {
  std::atomic<bool> ran{false};
  {
    Timer timer;
    timer.At(Clock::now() + 1h, [&] { ran = true; });
    timer.At(Clock::now() + 2h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace ovrin
