// Error values and cancellation contexts.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "sync.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, WrapKeepsCauseReachableAndIdentityDistinctFromText) {
  const Error shared("pluginbus: connection closed");
  const Error lookalike("pluginbus: connection closed");
  Error wrapped = Error::Wrap("register tools", Error::Wrap("inner", shared));

  EXPECT_EQ(wrapped.message(), "register tools: inner: pluginbus: connection closed");
  EXPECT_TRUE(wrapped.Is(shared));
  EXPECT_FALSE(wrapped.Is(lookalike));
  EXPECT_TRUE(Error(shared).Is(shared)) << "a copy is the same error";
  ASSERT_TRUE(wrapped.cause().has_value());
  EXPECT_EQ(wrapped.cause()->message(), "inner: pluginbus: connection closed");
  EXPECT_FALSE(shared.cause().has_value());
}

TEST(ErrorTest, DetailIsReadOnlyFromTheErrorThatCarriesIt) {
  Error e = Error::WithDetail("404 Not Found", std::make_shared<StatusDetail>(404));
  ASSERT_NE(e.detail<StatusDetail>(), nullptr);
  EXPECT_EQ(e.detail<StatusDetail>()->code, 404);
  EXPECT_EQ(Error::Wrap("call", e).detail<StatusDetail>(), nullptr);
  EXPECT_EQ(Error("plain").detail<StatusDetail>(), nullptr);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  Result<void> done = Ok();
  Result<void> failed = Error("x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(failed.error().message(), "x");
}

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Deadline().has_value());
}

TEST(ContextTest, CancelEndsContextAndItsChildrenWithCanceled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  auto [grandchild, gc_cancel] = Context::WithTimeout(child, 1h);
  cancel();
  ASSERT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err()->Is(ErrCanceled()));
  EXPECT_EQ(child->Err()->message(), "context canceled");
  cancel();  // a second call changes nothing
  EXPECT_TRUE(parent->Err()->Is(ErrCanceled()));
}

TEST(ContextTest, CancellingAChildLeavesTheParentLive) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(nullptr);
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  ASSERT_TRUE(child->Done());
  EXPECT_TRUE(child->Err()->Is(ErrCanceled()));
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  ASSERT_TRUE(ovrin::testing::WaitUntil([c = child] { return c->Done(); }));
  EXPECT_EQ(child->Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(parent->Err()->Is(ErrDeadlineExceeded()));
  c2();  // cancelling after the deadline keeps the deadline as the reason
  EXPECT_TRUE(child->Err()->Is(ErrDeadlineExceeded()));
}

struct Flag : Waitable {
  bool set = false;
};

// The error a waiter on `ctx` wakes with when another thread calls `cancel` (after `delay`).
std::optional<Error> WaitWhileCancelledElsewhere(const ContextPtr& ctx, const CancelFunc& cancel,
                                                 std::chrono::milliseconds delay = {}) {
  auto flag = std::make_shared<Flag>();
  std::thread t([cancel, delay] {
    std::this_thread::sleep_for(delay);
    cancel();
  });
  std::unique_lock<std::mutex> lock(flag->mu);
  auto err = ctx->WaitUntil(flag, lock, [&] { return flag->set; });
  lock.unlock();
  t.join();
  return err;
}

TEST(ContextTest, TimeoutsBeyondTheClockNeverExpire) {
  // The longest timeouts of every unit a caller uses: adding any of them to the clock overflows,
  // and must give a context that is live with no deadline, not one born expired.
  const std::vector<std::pair<const char*, std::pair<ContextPtr, CancelFunc>>> endless = {
      {"nanoseconds::max", Context::WithTimeout(Context::Background(), Clock::duration::max())},
      {"milliseconds::max",
       Context::WithTimeout(Context::Background(), std::chrono::milliseconds::max())},
      {"hours::max", Context::WithTimeout(Context::Background(), std::chrono::hours::max())},
      {"1e300 seconds",
       Context::WithTimeout(Context::Background(), std::chrono::duration<double>(1e300))},
  };
  for (const auto& [name, made] : endless) {
    EXPECT_FALSE(made.first->Done()) << name;
    EXPECT_FALSE(made.first->Deadline().has_value()) << name;
    // A child with a deadline of its own keeps it: the endless parent adds none.
    auto [child, cancel] = Context::WithTimeout(made.first, 1h);
    ASSERT_TRUE(child->Deadline().has_value()) << name;
    EXPECT_FALSE(child->Done()) << name;
  }
  // An endless context still ends when cancelled, and wakes its waiter.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Clock::duration::max());
    auto err = WaitWhileCancelledElsewhere(ctx, cancel);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrCanceled()));
  }
  // At the other end nothing wraps either: no time left means already over.
  for (const auto timeout : {Clock::duration::zero(), Clock::duration(-1), Clock::duration::min()}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    ASSERT_TRUE(ctx->Done()) << timeout.count();
    EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded()));
  }
}

TEST(ContextTest, DeadlineAfterSaturatesAtTheClocksEnd) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(DeadlineAfter(5s, now), now + 5s);
  EXPECT_EQ(DeadlineAfter(0s, now), now);
  EXPECT_EQ(DeadlineAfter(-5s, now), now);
  EXPECT_EQ(DeadlineAfter(std::chrono::duration<double>(std::nan("")), now), now);
  // Short of the clock's last instant is a deadline; that instant and beyond are none.
  const Clock::duration room = Clock::duration::max() - now.time_since_epoch();
  EXPECT_EQ(DeadlineAfter(room - 1ns, now), Clock::time_point::max() - 1ns);
  EXPECT_EQ(DeadlineAfter(room, now), std::nullopt);
  EXPECT_EQ(DeadlineAfter(std::chrono::milliseconds::max(), now), std::nullopt);
}

TEST(ContextTest, WaitUntilEndsOnPredicateCancelOrDeadline) {
  // Predicate set from another thread.
  {
    auto flag = std::make_shared<Flag>();
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard<std::mutex> g(flag->mu);
      flag->set = true;
      flag->cv.notify_all();
    });
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    std::unique_lock<std::mutex> lock(flag->mu);
    EXPECT_FALSE(ctx->WaitUntil(flag, lock, [&] { return flag->set; }).has_value());
    lock.unlock();
    t.join();
  }
  // Cancelled from another thread.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto err = WaitWhileCancelledElsewhere(ctx, cancel, 10ms);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrCanceled()));
  }
  // Deadline.
  {
    auto flag = std::make_shared<Flag>();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15ms);
    std::unique_lock<std::mutex> lock(flag->mu);
    auto start = Clock::now();
    auto err = ctx->WaitUntil(flag, lock, [&] { return flag->set; });
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrDeadlineExceeded()));
    EXPECT_GE(Clock::now() - start, 15ms);
  }
}

// The waits a long call makes between its steps: each ends at once when the context is cancelled
// from another thread, with the context's error, whatever length it was given.
TEST(ContextTest, SleepAndBoundedWaitsEndAtCancel) {
  const std::vector<std::pair<std::string, std::function<std::optional<Error>(const Context&)>>>
      waits = {
          {"SleepFor", [](const Context& c) { return c.SleepFor(std::chrono::hours(1)); }},
          {"WaitFor notified",
           [](const Context& c) -> std::optional<Error> {
             auto flag = std::make_shared<Flag>();
             std::unique_lock<std::mutex> lock(flag->mu);
             auto r = c.WaitFor(flag, lock, [&] { return flag->set; }, std::chrono::hours(1));
             if (r.ok()) return Error(*r ? "the predicate held" : "the time passed");
             return r.error();
           }},
          {"WaitFor polled",
           [](const Context& c) -> std::optional<Error> {
             auto r = c.WaitFor([] { return false; }, std::chrono::hours(1), std::chrono::hours(1));
             if (r.ok()) return Error(*r ? "the predicate held" : "the time passed");
             return r.error();
           }},
      };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Shared with the waiter, which a failed test leaves behind rather than hang the run.
    struct Outcome {
      testing::Latch ended;
      std::optional<Error> err;
    };
    auto out = std::make_shared<Outcome>();
    std::thread waiter([out, c = ctx, wait = wait] {
      out->err = wait(*c);
      out->ended.CountDown();
    });
    // Mostly after the waiter has started waiting; either way it must end with the cancel.
    std::this_thread::sleep_for(10ms);
    cancel();
    if (!out->ended.Wait(10s)) {
      waiter.detach();
      FAIL() << "the wait did not end at the cancel";
    }
    waiter.join();
    ASSERT_TRUE(out->err.has_value());
    EXPECT_TRUE(out->err->Is(ErrCanceled())) << out->err->message();
  }
}

TEST(ContextTest, BoundedWaitsTellThePredicateFromTheTimeAndTheDeadline) {
  auto flag = std::make_shared<Flag>();
  // The whole length passes on a live context: no error, and false for the predicate.
  EXPECT_FALSE(Context::Background()->SleepFor(1ms).has_value());
  {
    std::unique_lock<std::mutex> lock(flag->mu);
    auto r = Context::Background()->WaitFor(flag, lock, [&] { return flag->set; }, 1ms);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  auto polled = Context::Background()->WaitFor([] { return false; }, 2ms, 1ms);
  ASSERT_TRUE(polled.ok());
  EXPECT_FALSE(*polled);
  // A predicate that holds wins, even on an ended context.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  {
    std::unique_lock<std::mutex> lock(flag->mu);
    auto r = ended->WaitFor(flag, lock, [] { return true; }, 1h);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  auto held = ended->WaitFor([] { return true; }, 1h, 1h);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);
  // Notified from another thread.
  {
    std::thread t([&] {
      std::lock_guard<std::mutex> g(flag->mu);
      flag->set = true;
      flag->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(flag->mu);
    auto r = Context::Background()->WaitFor(flag, lock, [&] { return flag->set; }, 1h);
    lock.unlock();
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  // A deadline before the end of the length ends the sleep with the deadline's error.
  auto [timed, timed_cancel] = Context::WithTimeout(Context::Background(), 5ms);
  auto err = timed->SleepFor(1h);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, ParentCancelWakesWaiterOnDerivedContext) {
  auto flag = std::make_shared<Flag>();
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithTimeout(parent, 10s);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  std::unique_lock<std::mutex> lock(flag->mu);
  auto err = child->WaitUntil(flag, lock, [&] { return false; });
  lock.unlock();
  t.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled()));
}

TEST(ContextTest, ConcurrentCancelsAndWaitsAreSafe) {
  // Many waiters racing with cancellation and with their own state; run under TSan.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, p = parent] {
        auto [ctx, c] = Context::WithCancel(p);
        auto flag = std::make_shared<Flag>();
        std::unique_lock<std::mutex> lock(flag->mu);
        if (ctx->WaitUntil(flag, lock, [&] { return flag->set; })) ++ended;
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 8);
  }
}

}  // namespace
}  // namespace ovrin
