// The memory budget's ledger and its queues of waiting draws and reservations (see budget.h for
// the rules).
#include "common/budget.h"

#include <algorithm>
#include <deque>

namespace ovrin {

struct MemoryBudget::State : Waitable {
  explicit State(Limits l) : limits(l) {}

  struct Waiter {
    Account* account;
  };

  // Grants `bytes` to `a` if the rules allow it now; `first` tells whether no draw has waited
  // longer. Called with mu held.
  bool TryGrant(Account& a, size_t bytes, bool first) {
    if (overdraft != &a && held + bytes > limits.total) {
      if (overdraft != nullptr || !first) return false;
      overdraft = &a;
    }
    held += bytes;
    a.held_ += bytes;
    return true;
  }

  // Whether `me` (null: one about to wait) would be served first: among draws, the oldest;
  // among reservations, the oldest, and only while no draw waits.
  bool First(const Waiter* me, bool reservation) const {
    if (!reservation) return me != nullptr ? waiting.front() == me : waiting.empty();
    if (!waiting.empty()) return false;
    return me != nullptr ? reserving.front() == me : reserving.empty();
  }

  // Grants `a` the bytes that size() asks for, at once when the rules allow it, else after waiting
  // in its queue until they do or `ctx` ends (null: waits as long as it takes). size() is asked
  // again on every try. Returns the bytes granted, or the context's error with nothing granted.
  // A reservation is granted nothing while a draw waits (save to the account with the overdraft):
  // work under way finishes, and gives its memory back, before more work starts. `lock` holds mu;
  // `self` is this state, for the wait.
  template <class Size>
  Result<size_t> Acquire(const std::shared_ptr<State>& self, std::unique_lock<std::mutex>& lock,
                         Account& a, const ContextPtr& ctx, bool reservation, const Size& size) {
    size_t bytes = size();
    const auto grant = [&](const Waiter* me) {
      if (bytes == 0) return true;
      // The account with the overdraft is granted at once, as its draws are: the draws that wait
      // may be waiting for it to finish.
      if (reservation && !waiting.empty() && overdraft != &a) return false;
      return TryGrant(a, bytes, First(me, reservation));
    };
    if (grant(nullptr)) return bytes;

    std::deque<Waiter*>& queue = reservation ? reserving : waiting;
    Waiter me{&a};
    queue.push_back(&me);
    cv.notify_all();  // for WaitForWaiting
    bool granted = false;
    const ContextPtr& wait_ctx = ctx ? ctx : Context::Background();
    std::optional<Error> ended = wait_ctx->WaitUntil(self, lock, [&] {
      bytes = size();
      granted = grant(&me);
      return granted;
    });
    queue.erase(std::find(queue.begin(), queue.end(), &me));
    // Whoever waits behind may now be first, and the first may take the overdraft; with no draw
    // left waiting, the reservations may go.
    cv.notify_all();
    if (!granted) return ended ? *ended : ErrCanceled();
    return bytes;
  }

  // Gives back `bytes` of `a`: into its reservation while one lives, else to the budget. Called
  // with mu held; the caller notifies.
  void GiveBack(Account& a, size_t bytes) {
    if (a.reserving_) {
      a.reserved_ += bytes;
      a.reserve_in_use_ -= std::min(bytes, a.reserve_in_use_);
      return;
    }
    held -= bytes;
    a.held_ -= bytes;
    if (overdraft != nullptr && (overdraft->held_ == 0 || held <= limits.total)) {
      overdraft = nullptr;
    }
  }

  const Limits limits;
  size_t held = 0;                 // guarded by mu
  Account* overdraft = nullptr;    // guarded by mu: the account past the total, if any
  std::deque<Waiter*> waiting;     // guarded by mu: the draws that wait, oldest first
  std::deque<Waiter*> reserving;   // guarded by mu: the reservations that wait, oldest first
};

namespace {

thread_local std::shared_ptr<MemoryBudget::Account> current_account;

}  // namespace

MemoryBudget::MemoryBudget(Limits limits)
    : limits_(limits), state_(std::make_shared<State>(limits)) {}

MemoryBudget::~MemoryBudget() = default;

std::shared_ptr<MemoryBudget::Account> MemoryBudget::Open() {
  return std::make_shared<Account>(state_);
}

size_t MemoryBudget::Held() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->held;
}

size_t MemoryBudget::Waiting() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->waiting.size() + state_->reserving.size();
}

bool MemoryBudget::WaitForWaiting(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, within, [&] {
    return state_->waiting.size() + state_->reserving.size() >= n;
  });
}

std::shared_ptr<MemoryBudget::Account> MemoryBudget::Current() { return current_account; }

MemoryBudget::Scope::Scope(std::shared_ptr<Account> account)
    : previous_(std::exchange(current_account, std::move(account))) {}

MemoryBudget::Scope::~Scope() { current_account = std::move(previous_); }

// ---- Accounts ---------------------------------------------------------------------------------

MemoryBudget::Account::~Account() {
  // Every charge holds its account, so nothing is held by now; the overdraft goes with it all the
  // same, should it still name this account.
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->overdraft == this) state_->overdraft = nullptr;
}

size_t MemoryBudget::Account::Held() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return held_;
}

bool MemoryBudget::Account::Reserving() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return reserving_;
}

const MemoryBudget::Limits& MemoryBudget::Account::limits() const { return state_->limits; }

Result<MemoryBudget::Charge> MemoryBudget::Account::Draw(const std::shared_ptr<Account>& account,
                                                         const ContextPtr& ctx, size_t bytes) {
  State& s = *account->state_;
  std::unique_lock<std::mutex> lock(s.mu);
  // What the account's reservation still holds was waited for already: only the rest waits.
  const size_t reserved = std::min(bytes, account->reserved_);
  account->reserved_ -= reserved;
  Result<size_t> more =
      s.Acquire(account->state_, lock, *account, ctx, /*reservation=*/false,
                [n = bytes - reserved] { return n; });
  if (!more) {
    if (account->reserving_) {
      account->reserved_ += reserved;
    } else if (reserved > 0) {
      s.GiveBack(*account, reserved);  // the reservation ended meanwhile: its part goes back too
      s.cv.notify_all();
    }
    return more.error();
  }
  if (account->reserving_) {
    account->reserve_in_use_ += bytes;
    account->reserve_peak_ = std::max(account->reserve_peak_, account->reserve_in_use_);
  }
  return Charge(account, bytes);
}

Result<MemoryBudget::Reservation> MemoryBudget::Account::Reserve(
    const std::shared_ptr<Account>& account, const ContextPtr& ctx,
    const std::function<size_t()>& bytes) {
  State& s = *account->state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (account->reserving_) return Error("memory is reserved for this work already");
  ASSIGN_OR_RETURN(const size_t granted, s.Acquire(account->state_, lock, *account, ctx,
                                                     /*reservation=*/true, bytes));
  account->reserving_ = true;
  account->reserved_ = granted;
  account->reserve_in_use_ = 0;
  account->reserve_peak_ = 0;
  return Reservation(account);
}

MemoryBudget::Charge MemoryBudget::Account::Take(const std::shared_ptr<Account>& account,
                                                 size_t bytes) {
  State& s = *account->state_;
  std::lock_guard<std::mutex> g(s.mu);
  s.held += bytes;
  account->held_ += bytes;
  return Charge(account, bytes);
}

// ---- Charges ----------------------------------------------------------------------------------

MemoryBudget::Charge::Charge(Charge&& other) noexcept
    : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Result<void> MemoryBudget::Charge::Grow(const ContextPtr& ctx, size_t more) {
  if (!account_ || more == 0) return Ok();
  ASSIGN_OR_RETURN(Charge drawn, Account::Draw(account_, ctx, more));
  bytes_ += std::exchange(drawn.bytes_, 0);
  return Ok();
}

void MemoryBudget::Charge::Add(size_t more) {
  if (!account_ || more == 0) return;
  Charge taken = Account::Take(account_, more);
  bytes_ += std::exchange(taken.bytes_, 0);
}

void MemoryBudget::Charge::Shrink(size_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (bytes == 0 || !account_) return;
  bytes_ -= bytes;
  State& s = *account_->state_;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.GiveBack(*account_, bytes);
  }
  // Also when nobody waits, which is nearly always: a broadcast to no waiter returns at once,
  // without a system call, so skipping it would save nothing worth keeping a count of sleepers.
  s.cv.notify_all();
}

void MemoryBudget::Charge::Release() {
  Shrink(bytes_);
  account_.reset();
}

// ---- Reservations -----------------------------------------------------------------------------

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    account_ = std::move(other.account_);
  }
  return *this;
}

size_t MemoryBudget::Reservation::left() const {
  if (!account_) return 0;
  std::lock_guard<std::mutex> g(account_->state_->mu);
  return account_->reserved_;
}

size_t MemoryBudget::Reservation::peak() const {
  if (!account_) return 0;
  std::lock_guard<std::mutex> g(account_->state_->mu);
  return account_->reserve_peak_;
}

void MemoryBudget::Reservation::Release() {
  if (!account_) return;
  State& s = *account_->state_;
  {
    std::lock_guard<std::mutex> g(s.mu);
    account_->reserving_ = false;
    s.GiveBack(*account_, std::exchange(account_->reserved_, 0));
    account_->reserve_in_use_ = 0;
    account_->reserve_peak_ = 0;
  }
  // Also when nothing was left: the waiting reservations ask their size again, and the estimate
  // behind it may have changed with the work that ends here.
  s.cv.notify_all();
  account_.reset();
}

}  // namespace ovrin
