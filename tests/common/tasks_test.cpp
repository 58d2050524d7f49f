// The bounded task pool: its limit, its queue order, taking a queued task back, idle threads, the
// moments it reports to the program's memory hooks; and the unbounded pool behind SpawnTask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/memory_hooks.h"
#include "common/tasks.h"
#include "sync.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ovrin::testing::Latch;
using ovrin::testing::WaitUntil;

// Tasks that record that they started and then wait until the test lets them go. The gate
// outlives its tasks: it is left only once every task that started has finished with it.
class Gate {
 public:
  ~Gate() {
    Open();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return finished_ == started_.size(); });
  }
  std::function<void()> Task(int n) {
    return [this, n] {
      std::unique_lock<std::mutex> lock(mu_);
      started_.push_back(n);
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n, std::chrono::milliseconds within = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return started_.size() >= n; });
  }
  std::vector<int> started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  size_t finished_ = 0;
  bool open_ = false;
};

TEST(TaskPoolTest, RunsAtMostItsLimitAndQueuesTheRest) {
  TaskPool pool(2);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(gate.Task(i)).ok());
  ASSERT_TRUE(gate.WaitStarted(2));
  EXPECT_EQ(pool.Busy(), 2u);
  EXPECT_EQ(pool.Queued(), 3u);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(gate.started().size(), 2u) << "a third task started beside the two";
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(5));
  // Two threads take the queued tasks: each is taken oldest first, but which of two threads
  // records its start first is up to the scheduler, so only the set is fixed here.
  auto order = gate.started();
  EXPECT_THAT(std::vector<int>(order.begin() + 2, order.end()), UnorderedElementsAre(2, 3, 4));
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 0 && pool.Queued() == 0; }));
}

TEST(TaskPoolTest, QueuedTasksStartOldestFirst) {
  TaskPool pool(1);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(gate.Task(i)).ok());
  ASSERT_TRUE(gate.WaitStarted(1));
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(5));
  EXPECT_THAT(gate.started(), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 0 && pool.Queued() == 0; }));
}

TEST(TaskPoolTest, WithdrawTakesBackOnlyATaskThatHasNotStarted) {
  TaskPool pool(1);
  Gate gate;
  auto running = pool.Submit(gate.Task(1));
  auto queued = pool.Submit(gate.Task(2));
  ASSERT_TRUE(running.ok() && queued.ok());
  ASSERT_TRUE(gate.WaitStarted(1));

  EXPECT_FALSE(pool.Withdraw(*running)) << "a running task cannot be taken back";
  std::function<void()> taken = pool.Withdraw(*queued);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(pool.Withdraw(*queued)) << "taken back once only";
  EXPECT_FALSE(pool.Withdraw(12345)) << "unknown id";
  EXPECT_EQ(pool.Queued(), 0u);

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.Busy() == 0; }));
  EXPECT_THAT(gate.started(), ElementsAre(1)) << "the withdrawn task did not run";
  taken();  // it is the caller's now, and runs where the caller runs it
  EXPECT_THAT(gate.started(), ElementsAre(1, 2));
}

// A task whose work is no longer wanted (a call its host withdrew) still runs to its end, but its
// place goes to the next task at once; the ceiling of threads still holds.
TEST(TaskPoolTest, ATaskLetOffTheLimitMakesRoomForTheNextWithinTheCeiling) {
  TaskPool pool(1, 2);
  Gate gate;
  auto first = pool.Submit(gate.Task(1));
  auto second = pool.Submit(gate.Task(2));
  auto third = pool.Submit(gate.Task(3));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  ASSERT_TRUE(gate.WaitStarted(1));
  EXPECT_EQ(pool.Queued(), 2u);
  EXPECT_FALSE(pool.Uncount(*second)) << "a queued task is let off";
  EXPECT_FALSE(pool.Uncount(12345)) << "an unknown task is let off";

  ASSERT_TRUE(pool.Uncount(*first));
  EXPECT_FALSE(pool.Uncount(*first)) << "let off twice";
  ASSERT_TRUE(gate.WaitStarted(2)) << "the next task waited for the first to end";
  EXPECT_THAT(gate.started(), ElementsAre(1, 2));
  EXPECT_EQ(pool.Busy(), 2u);
  EXPECT_EQ(pool.Threads(), 2u);

  // Letting the second off as well finds the ceiling reached: the third waits for a thread.
  ASSERT_TRUE(pool.Uncount(*second));
  EXPECT_FALSE(gate.WaitStarted(3, 50ms)) << "a thread past the ceiling";
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(3));
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 0 && pool.Queued() == 0; }));
}

TEST(TaskPoolTest, IdleThreadsLeaveAfterTheirLingerAndComeBackForNewWork) {
  TaskPool pool(3, 20ms);
  Gate gate;
  gate.Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(gate.Task(i)).ok());
  ASSERT_TRUE(gate.WaitStarted(3));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; })) << pool.Threads() << " left";
  ASSERT_TRUE(pool.Submit(gate.Task(3)).ok());
  EXPECT_TRUE(gate.WaitStarted(4));
}

// The threads each memory hook was called on. Other tests' pools may report too, so a test looks
// for the thread its own task ran on.
struct HookThreads {
  std::mutex mu;
  std::set<std::thread::id> task_done;
  std::set<std::thread::id> pool_quiet;
  bool Saw(std::set<std::thread::id> HookThreads::*which, std::thread::id id) {
    std::lock_guard<std::mutex> g(mu);
    return (this->*which).count(id) > 0;
  }
};
HookThreads hook_threads;

TEST(TaskPoolTest, TellsTheMemoryHooksWhenATaskIsDoneAndWhenThePoolGoesQuiet) {
  MemoryHooks hooks;
  hooks.task_done = [] {
    std::lock_guard<std::mutex> g(hook_threads.mu);
    hook_threads.task_done.insert(std::this_thread::get_id());
  };
  hooks.pool_quiet = [] {
    std::lock_guard<std::mutex> g(hook_threads.mu);
    hook_threads.pool_quiet.insert(std::this_thread::get_id());
  };
  SetMemoryHooks(hooks);
  TaskPool pool(1, 20ms);
  std::mutex mu;
  std::thread::id ran_on;
  Latch ran;
  ASSERT_TRUE(pool.Submit([&] {
                    std::lock_guard<std::mutex> g(mu);
                    ran_on = std::this_thread::get_id();
                    ran.CountDown();
                  })
                  .ok());
  ASSERT_TRUE(ran.Wait());
  const std::thread::id worker = [&] {
    std::lock_guard<std::mutex> g(mu);
    return ran_on;
  }();
  EXPECT_TRUE(WaitUntil([&] { return hook_threads.Saw(&HookThreads::task_done, worker); }));
  EXPECT_TRUE(WaitUntil([&] { return hook_threads.Saw(&HookThreads::pool_quiet, worker); }))
      << "the last thread left without telling";
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
  SetMemoryHooks({});
}

TEST(TaskPoolTest, QueuedTasksStillRunAfterThePoolObjectIsGone) {
  Gate gate;
  {
    TaskPool pool(1);
    ASSERT_TRUE(pool.Submit(gate.Task(1)).ok());
    ASSERT_TRUE(pool.Submit(gate.Task(2)).ok());
    ASSERT_TRUE(gate.WaitStarted(1));
  }
  gate.Open();
  EXPECT_TRUE(gate.WaitStarted(2));
}

TEST(TaskPoolTest, AnIdleThreadTakesTheNextTaskInsteadOfANewThread) {
  TaskPool pool(4);
  Gate gate;
  gate.Open();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit(gate.Task(i)).ok());
    ASSERT_TRUE(gate.WaitStarted(i + 1));
    ASSERT_TRUE(WaitUntil([&] { return pool.Busy() == 0; }));
    EXPECT_EQ(pool.Threads(), 1u) << "task " << i << " started a thread of its own";
  }
}

TEST(TaskPoolTest, ATaskMaySubmitToItsOwnPool) {
  // With one thread the inner task can only run once the outer one has returned: submitting must
  // queue it, never wait for a free thread.
  auto pool = std::make_shared<TaskPool>(1);
  Latch inner_ran;
  std::atomic<bool> submitted{false};
  ASSERT_TRUE(pool->Submit([&, pool] {
                    submitted = pool->Submit([&] { inner_ran.CountDown(); }).ok();
                  })
                  .ok());
  EXPECT_TRUE(inner_ran.Wait());
  EXPECT_TRUE(submitted.load());
}

TEST(SpawnTaskTest, RunsEveryTaskAtOnceWithoutALimit) {
  // Each task waits until all have started: with any limit below their number they would wait
  // out the bound instead.
  constexpr int kTasks = 12;
  Latch all_started(kTasks);
  Latch all_done(kTasks);
  std::atomic<int> saw_all{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(SpawnTask([&] {
                  all_started.CountDown();
                  if (all_started.Wait()) ++saw_all;
                  all_done.CountDown();
                }).ok());
  }
  ASSERT_TRUE(all_done.Wait());
  EXPECT_EQ(saw_all.load(), kTasks);
}

}  // namespace
}  // namespace ovrin
