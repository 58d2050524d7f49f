// The memory budget on its own: draws that fit, draws that wait until memory is given back, the
// overdraft that keeps accounts holding memory from waiting on each other for ever, waits that end
// with their context, charges taken without waiting, the account bound to a thread, and
// reservations: made before work starts, waiting behind the draws of work under way, serving the
// account's draws and taking back what it gives back, asking their size again while they wait.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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

template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = 5s) {
  return f.wait_for(within) == std::future_status::ready;
}

using Reservation = MemoryBudget::Reservation;

// A reservation on a thread of its own; its size is asked of `bytes` at every try.
std::future<Result<Reservation>> ReserveLater(std::shared_ptr<Account> account,
                                              std::function<size_t()> bytes,
                                              ContextPtr ctx = nullptr) {
  return std::async(std::launch::async, [account, bytes, ctx] {
    return Account::Reserve(account, ctx, bytes);
  });
}

std::function<size_t()> Fixed(size_t bytes) {
  return [bytes] { return bytes; };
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

// ---- Reservations --------------------------------------------------------------------------

TEST(BudgetReservationTest, WaitsWhileTheBudgetIsSpentAndIsMadeOnceMemoryComesBack) {
  MemoryBudget budget({100, 100});
  auto holder = budget.Open();
  auto over_account = budget.Open();
  auto work = budget.Open();
  auto held = Account::Draw(holder, nullptr, 90);
  auto over = Account::Draw(over_account, nullptr, 20);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(over.ok());

  auto later = ReserveLater(work, Fixed(40));
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  EXPECT_FALSE(Ready(later, 50ms)) << "reserved while another account is past the total";
  over->Release();
  held->Shrink(60);
  ASSERT_TRUE(Ready(later)) << "still waiting after memory came back";
  auto reserved = later.get();
  ASSERT_TRUE(reserved.ok());
  EXPECT_EQ(reserved->left(), 40u);
  EXPECT_EQ(work->Held(), 40u);
  EXPECT_EQ(budget.Held(), 70u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// The work's memory moves within what it reserved: draws take from the reservation without
// waiting, what is given back goes into it, and only what goes beyond it waits; the peak is what
// the work turned out to cost, and all of it goes back when the reservation ends.
TEST(BudgetReservationTest, ServesTheAccountsDrawsAndTakesBackWhatItGivesBack) {
  MemoryBudget budget({100, 100});
  auto work = budget.Open();
  auto reserved = Account::Reserve(work, nullptr, Fixed(50));
  ASSERT_TRUE(reserved.ok());
  // The rest of the budget is held elsewhere, past the total.
  auto others = Account::Draw(budget.Open(), nullptr, 60);
  ASSERT_TRUE(others.ok());
  ASSERT_EQ(budget.Held(), 110u);

  auto text = Account::Draw(work, nullptr, 30);
  ASSERT_TRUE(text.ok()) << "a draw within the reservation waited";
  auto parsed = Account::Draw(work, nullptr, 20);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(reserved->left(), 0u);
  EXPECT_EQ(budget.Held(), 110u) << "draws within the reservation were counted twice";
  text->Release();
  EXPECT_EQ(reserved->left(), 30u);
  EXPECT_EQ(budget.Held(), 110u) << "what the work gave back left its reservation";

  // Beyond what is left: the rest waits as any draw does.
  auto reply = DrawLater(work, 40);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  EXPECT_FALSE(Ready(reply, 50ms));
  others->Release();
  ASSERT_TRUE(Ready(reply));
  auto reply_charge = reply.get();
  ASSERT_TRUE(reply_charge.ok());
  EXPECT_EQ(reserved->left(), 0u);
  EXPECT_EQ(work->Held(), 60u);
  EXPECT_EQ(reserved->peak(), 60u);

  reserved->Release();
  EXPECT_EQ(reserved->peak(), 0u);
  EXPECT_EQ(work->Held(), 60u) << "the charges still held went back with the reservation";
  reply_charge->Release();
  parsed->Release();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(work->Held(), 0u);
}

// Memory that comes back goes to work under way before new work starts.
TEST(BudgetReservationTest, WaitsBehindEveryDrawOfWorkUnderWay) {
  MemoryBudget budget({100, 100});
  auto holder = budget.Open();
  auto over_account = budget.Open();
  auto under_way = budget.Open();
  auto newcomer = budget.Open();
  auto held = Account::Draw(holder, nullptr, 90);
  auto over = Account::Draw(over_account, nullptr, 20);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(over.ok());

  auto draw = DrawLater(under_way, 15);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
  auto reservation = ReserveLater(newcomer, Fixed(5));
  ASSERT_TRUE(budget.WaitForWaiting(2, 5s));
  // The reservation would fit now; the draw would not, and takes the overdraft.
  over->Release();
  ASSERT_TRUE(Ready(draw));
  auto drawn = draw.get();
  ASSERT_TRUE(drawn.ok());
  EXPECT_FALSE(Ready(reservation, 50ms)) << "new work started beside an account past the total";
  drawn->Release();
  ASSERT_TRUE(Ready(reservation));
  EXPECT_TRUE(reservation.get().ok());
}

// The account with the overdraft reserves at once even while draws wait: they may be waiting for
// it, and it would otherwise wait for them until its context ended.
TEST(BudgetReservationTest, TheAccountWithTheOverdraftReservesAtOnceWhileDrawsWait) {
  MemoryBudget budget({100, 100});
  auto holder = budget.Open();
  auto held = Account::Draw(holder, nullptr, 90);
  auto over = Account::Draw(holder, nullptr, 20);  // past the total: the overdraft is the holder's
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(over.ok());
  auto behind = DrawLater(budget.Open(), 10);
  ASSERT_TRUE(budget.WaitForWaiting(1, 5s));

  auto reserved = Account::Reserve(holder, Context::WithTimeout(Context::Background(), 5s).first,
                                   Fixed(30));
  ASSERT_TRUE(reserved.ok()) << reserved.error().message();
  EXPECT_EQ(reserved->left(), 30u);
  EXPECT_FALSE(Ready(behind, 50ms));
  reserved->Release();
  held->Release();
  over->Release();
  ASSERT_TRUE(Ready(behind));
  EXPECT_TRUE(behind.get().ok());
}

// Each try asks the size again, so an estimate that drops while reservations wait lets them all
// go at once instead of one at a time.
TEST(BudgetReservationTest, AsksItsSizeAgainAtEveryTry) {
  MemoryBudget budget({100, 100});
  auto held = Account::Draw(budget.Open(), nullptr, 90);
  auto over = Account::Draw(budget.Open(), nullptr, 20);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(over.ok());
  std::atomic<size_t> estimate{60};
  std::vector<std::shared_ptr<Account>> accounts;
  std::vector<std::future<Result<Reservation>>> waiting;
  for (size_t i = 0; i < 3; ++i) {
    accounts.push_back(budget.Open());
    waiting.push_back(ReserveLater(accounts.back(), [&estimate] { return estimate.load(); }));
    ASSERT_TRUE(budget.WaitForWaiting(i + 1, 5s));
  }
  estimate = 10;
  held->Shrink(60);
  std::vector<Result<Reservation>> made;
  for (auto& w : waiting) {
    ASSERT_TRUE(Ready(w));
    made.push_back(w.get());
    ASSERT_TRUE(made.back().ok());
    EXPECT_EQ(made.back()->left(), 10u);
  }
  EXPECT_EQ(budget.Held(), 80u) << "a reservation was made at the size it first asked for";
}

TEST(BudgetReservationTest, AWaitEndsWithItsContextAndReservesNothing) {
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
    auto held = Account::Draw(budget.Open(), nullptr, 90);
    auto over = Account::Draw(budget.Open(), nullptr, 20);
    ASSERT_TRUE(over.ok());
    auto work = budget.Open();
    auto [ctx, cancel] = c.cancel ? Context::WithCancel(Context::Background())
                                  : Context::WithTimeout(Context::Background(), 100ms);
    auto later = ReserveLater(work, Fixed(50), ctx);
    ASSERT_TRUE(budget.WaitForWaiting(1, 5s));
    if (c.cancel) cancel();
    ASSERT_TRUE(Ready(later));
    auto got = later.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(work->Held(), 0u);
    EXPECT_EQ(budget.Held(), 110u);
    EXPECT_EQ(budget.Waiting(), 0u);
    // The account may reserve again.
    over->Release();
    EXPECT_TRUE(Account::Reserve(work, nullptr, Fixed(5)).ok());
  }
}

// Nothing waits for ever: a reservation larger than the whole budget is made by the overdraft
// once it is the oldest and no draw waits; a second one on the same account is refused.
TEST(BudgetReservationTest, OneLargerThanTheBudgetIsMadeByTheOverdraftAndOnePerAccount) {
  MemoryBudget budget({100, 100});
  auto held = Account::Draw(budget.Open(), nullptr, 80);
  ASSERT_TRUE(held.ok());
  auto work = budget.Open();
  auto reserved = Account::Reserve(work, nullptr, Fixed(150));
  ASSERT_TRUE(reserved.ok());
  EXPECT_EQ(budget.Held(), 230u);
  auto second = Account::Reserve(work, nullptr, Fixed(1));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "memory is reserved for this work already");
  EXPECT_EQ(work->Held(), 150u);
}

}  // namespace
}  // namespace ovrin
