// The memory budget's ledger and its one queue of waiting draws (see budget.h for the rules).
#include "common/budget.h"

#include <algorithm>
#include <deque>

namespace ovrin {

struct MemoryBudget::State : Waitable {
  explicit State(Limits l) : limits(l) {}

  struct Waiter {
    Account* account;
    size_t bytes;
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

  // Gives back `bytes` of `a`. Called with mu held; the caller notifies.
  void GiveBack(Account& a, size_t bytes) {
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
  return state_->waiting.size();
}

bool MemoryBudget::WaitForWaiting(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, within, [&] { return state_->waiting.size() >= n; });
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

const MemoryBudget::Limits& MemoryBudget::Account::limits() const { return state_->limits; }

Result<MemoryBudget::Charge> MemoryBudget::Account::Draw(const std::shared_ptr<Account>& account,
                                                         const ContextPtr& ctx, size_t bytes) {
  State& s = *account->state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.TryGrant(*account, bytes, s.waiting.empty())) return Charge(account, bytes);

  State::Waiter me{account.get(), bytes};
  s.waiting.push_back(&me);
  s.cv.notify_all();  // for WaitForWaiting
  bool granted = false;
  const ContextPtr& wait_ctx = ctx ? ctx : Context::Background();
  std::optional<Error> ended = wait_ctx->WaitUntil(account->state_, lock, [&] {
    granted = s.TryGrant(*account, bytes, s.waiting.front() == &me);
    return granted;
  });
  s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), &me));
  // Whoever waits behind may now be first, and the first may take the overdraft.
  s.cv.notify_all();
  if (!granted) return ended ? *ended : ErrCanceled();
  return Charge(account, bytes);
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
  s.cv.notify_all();
}

void MemoryBudget::Charge::Release() {
  Shrink(bytes_);
  account_.reset();
}

}  // namespace ovrin
