// The memory budget on its own: draws that fit, draws that wait until memory is given back, the
// overdraft that keeps accounts holding memory from waiting on each other for ever, waits that end
// with their context, charges taken without waiting, and the account bound to a thread.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/budget.h"
#include "sync.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;
using Charge = MemoryBudget::Charge;
using Account = MemoryBudget::Account;

// A draw on a thread of its own, so that the test can watch it wait.
std::future<Result<Charge>> DrawLater(std::shared_ptr<Account> account, size_t bytes,
                                      ContextPtr ctx = nullptr) {
  return std::async(std::launch::async, [account, bytes, ctx] {
    return Account::Draw(account, ctx, bytes);
  });
}

bool Ready(std::future<Result<Charge>>& f, std::chrono::milliseconds within = 5s) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST(BudgetTest, DrawsThatFitAreGrantedAtOnceAndGivenBackWithTheirCharge) {
  MemoryBudget budget({100, 100});
  auto a = budget.Open();
  auto b = budget.Open();
  {
    auto first = Account::Draw(a, nullptr, 60);
    ASSERT_TRUE(first.ok());
    auto second = Account::Draw(b, nullptr, 40);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(budget.Held(), 100u);
    EXPECT_EQ(a->Held(), 60u);
    ASSERT_TRUE(first->Grow(nullptr, 0).ok());
    first->Shrink(10);
    EXPECT_EQ(a->Held(), 50u);
    EXPECT_EQ(budget.Held(), 90u);
    Charge moved = std::move(*second);
    EXPECT_EQ(moved.bytes(), 40u);
    EXPECT_EQ(budget.Held(), 90u) << "a moved charge is not given back twice";
  }
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(a->Held(), 0u);
}

TEST(BudgetTest, ADrawThatDoesNotFitWaitsUntilMemoryIsGivenBack) {
  MemoryBudget budget({100, 100});
  auto holder = budget.Open();
  auto big = budget.Open();
  auto waiter = budget.Open();
  auto held = Account::Draw(holder, nullptr, 50);
  ASSERT_TRUE(held.ok());
  // Past the total with nobody past it: the overdraft, granted at once.
  auto over = Account::Draw(big, nullptr, 80);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(budget.Held(), 130u);

  auto later = DrawLater(waiter, 30);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  EXPECT_FALSE(Ready(later, 50ms)) << "granted while another account is past the total";
  // The account with the overdraft draws on without waiting.
  ASSERT_TRUE(over->Grow(nullptr, 10).ok());
  EXPECT_EQ(budget.Held(), 140u);

  over->Release();
  ASSERT_TRUE(Ready(later)) << "still waiting after the overdraft was given back";
  auto got = later.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(budget.Held(), 80u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// Two pieces of work each hold half the total and each need more before they can give anything
// back: without the overdraft both would wait for ever.
TEST(BudgetTest, AccountsThatHoldMemoryWhileTheyWaitForMoreNeverWaitOnEachOtherForEver) {
  MemoryBudget budget({100, 100});
  auto a = budget.Open();
  auto b = budget.Open();
  auto a_half = Account::Draw(a, nullptr, 50);
  auto b_half = Account::Draw(b, nullptr, 50);
  ASSERT_TRUE(a_half.ok());
  ASSERT_TRUE(b_half.ok());

  auto a_more = DrawLater(a, 40);
  ASSERT_TRUE(Ready(a_more)) << "the first to wait takes the overdraft";
  auto a_more_charge = a_more.get();
  ASSERT_TRUE(a_more_charge.ok());
  auto b_more = DrawLater(b, 40);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  EXPECT_FALSE(Ready(b_more, 50ms));

  // The first finishes and gives everything back; the second goes on.
  a_half->Release();
  a_more_charge->Release();
  ASSERT_TRUE(Ready(b_more));
  auto b_more_charge = b_more.get();
  ASSERT_TRUE(b_more_charge.ok());
  EXPECT_EQ(budget.Held(), 90u);
}

TEST(BudgetTest, TheOldestWaitingDrawTakesTheOverdraftWhenItIsFree) {
  MemoryBudget budget({100, 100});
  auto holder = budget.Open();
  auto over_account = budget.Open();
  auto first = budget.Open();
  auto second = budget.Open();
  auto held = Account::Draw(holder, nullptr, 100);
  auto over = Account::Draw(over_account, nullptr, 10);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(over.ok());

  auto first_draw = DrawLater(first, 70);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  auto second_draw = DrawLater(second, 60);
  ASSERT_TRUE(budget.WaitForWaiting(2, 5s));
  over->Release();
  ASSERT_TRUE(Ready(first_draw)) << "the oldest waiter did not take the overdraft";
  EXPECT_FALSE(Ready(second_draw, 50ms)) << "two accounts past the total at once";
  auto first_charge = first_draw.get();
  ASSERT_TRUE(first_charge.ok());
  first_charge->Release();
  ASSERT_TRUE(Ready(second_draw));
  EXPECT_TRUE(second_draw.get().ok());
}

TEST(BudgetTest, AWaitEndsWithItsContextAndDrawsNothing) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const char* error;
  } cases[] = {
      {"deadline", false, "context deadline exceeded"},
      {"cancelled", true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget({100, 100});
    auto holder = budget.Open();
    auto over_account = budget.Open();
    auto waiter = budget.Open();
    auto held = Account::Draw(holder, nullptr, 90);
    auto over = Account::Draw(over_account, nullptr, 20);
    ASSERT_TRUE(over.ok());
    auto [ctx, cancel] = c.cancel ? Context::WithCancel(Context::Background())
                                  : Context::WithTimeout(Context::Background(), 100ms);
    auto later = DrawLater(waiter, 50, ctx);
    // A deadline may pass before the draw has begun to wait (a slow machine): only the cancel
    // waits for the draw to be waiting, so that it ends a wait.
    if (c.cancel) {
      ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
      cancel();
    }
    ASSERT_TRUE(Ready(later));
    auto got = later.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(waiter->Held(), 0u);
    EXPECT_EQ(budget.Held(), 110u);
    EXPECT_EQ(budget.Waiting(), 0u);
  }
}

TEST(BudgetTest, TakenChargesCountAtOnceWithoutWaitingAndMakeDrawsWait) {
  MemoryBudget budget({100, 100});
  auto taker = budget.Open();
  auto over_account = budget.Open();
  auto waiter = budget.Open();
  Charge taken = Account::Take(taker, 150);
  EXPECT_EQ(budget.Held(), 150u);
  taken.Add(10);
  EXPECT_EQ(taken.bytes(), 160u);
  // Taking never takes the overdraft: the next draw past the total still gets it.
  auto over = Account::Draw(over_account, nullptr, 1);
  ASSERT_TRUE(over.ok());
  auto later = DrawLater(waiter, 1);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  taken.Release();
  over->Release();
  ASSERT_TRUE(Ready(later));
  EXPECT_TRUE(later.get().ok());
}

TEST(BudgetTest, AChargeWithoutAnAccountHoldsNothing) {
  Charge none;
  EXPECT_TRUE(none.Grow(nullptr, 1000).ok());
  none.Add(10);
  EXPECT_EQ(none.bytes(), 0u);
  none.Release();
}

TEST(BudgetTest, AnAccountBoundToAThreadIsCurrentThereForTheScope) {
  MemoryBudget budget({100, 100});
  auto outer = budget.Open();
  auto inner = budget.Open();
  EXPECT_EQ(MemoryBudget::Current(), nullptr);
  {
    MemoryBudget::Scope a(outer);
    EXPECT_EQ(MemoryBudget::Current(), outer);
    {
      MemoryBudget::Scope b(inner);
      EXPECT_EQ(MemoryBudget::Current(), inner);
      std::thread([] { EXPECT_EQ(MemoryBudget::Current(), nullptr); }).join();
    }
    EXPECT_EQ(MemoryBudget::Current(), outer);
  }
  EXPECT_EQ(MemoryBudget::Current(), nullptr);
}

}  // namespace
}  // namespace ovrin
