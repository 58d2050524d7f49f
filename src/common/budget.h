// MemoryBudget: one bound on the memory that the transient work of a process holds at once.
//
// Work draws from the budget by what it is about to hold in memory, not by the bytes of its input
// (a megabyte of small JSON values becomes many megabytes of values), and gives it back as it lets
// go. Each piece of work (one host request, say) has an Account, and every draw made for it is
// charged there, whichever part of the work makes it: taking the request in, reading a service
// answer, building the reply. The parts give back what they drew as they finish.
//
// A draw that does not fit under the total waits until enough has been given back. Work may hold
// memory while it waits for more, so waits alone could close a cycle: every account holding part
// of the total and waiting for the rest. To rule that out, a draw that does not fit is granted all
// the same when no account is past the total already and no draw has waited longer: its account
// takes the overdraft. Every draw of the account with the overdraft is granted at once, so that
// work never waits on the budget and ends by its own time limits; the overdraft passes on once
// that account holds nothing, or once everything held fits under the total again. So some draw
// always makes progress, and the most ever held is the total plus what one account holds.
//
// A charge may also be Taken: counted at once, past the total if need be, for memory that is in
// use already or must not wait (a frame the reader has taken in). Taking never waits and never
// takes the overdraft; it only makes later draws wait longer.
//
// The budget does not judge the size of one draw. How much one piece of work may hold at all
// (Limits::per_call) is for the code that knows what the memory is for to check before it draws,
// and to refuse with an error that says what was too large.
//
// An account may be bound to a thread (Scope): the parts of the work that run there and know of no
// account of their own (the frame writer building a reply, the service client reading an answer)
// draw from the bound one, and draw nothing when none is bound.
//
// Threads: every operation may be called from any thread. The budget's lock guards its counts and
// the queue of waiting draws only; it is never held while anything waits on I/O or calls out.
// Ownership: accounts and charges share the budget's state, so either may outlive the budget
// object; a charge keeps its account alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/context.h"
#include "common/error.h"

namespace ovrin {

class MemoryBudget {
 public:
  struct Limits {
    size_t total;     // held by all accounts together before draws wait
    size_t per_call;  // the most one piece of work may hold (for callers to check)
  };

  class Account;
  class Charge;

  explicit MemoryBudget(Limits limits);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  const Limits& limits() const { return limits_; }

  // A new account, holding nothing.
  std::shared_ptr<Account> Open();

  // Bytes held by all accounts; draws waiting (tests and benchmarks).
  size_t Held() const;
  size_t Waiting() const;
  // Waits until at least `n` draws wait, at most `within`; true when they do (tests).
  bool WaitForWaiting(size_t n, std::chrono::milliseconds within) const;

  // The account bound to the calling thread, or null.
  static std::shared_ptr<Account> Current();

  // Binds an account to the calling thread for the scope's lifetime (the one bound before comes
  // back after it). A null account unbinds.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Account> account);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Account> previous_;
  };

  struct State;

 private:
  const Limits limits_;
  const std::shared_ptr<State> state_;
};

// One piece of work's share of a budget. Shared by the parts of the work that draw for it.
class MemoryBudget::Account {
 public:
  explicit Account(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Bytes this account holds now.
  size_t Held() const;
  const Limits& limits() const;

  // Draws `bytes`, waiting until they fit (see MemoryBudget) or `ctx` ends; the context's error
  // then, and nothing is drawn. A null context waits as long as it takes.
  static Result<Charge> Draw(const std::shared_ptr<Account>& account, const ContextPtr& ctx,
                             size_t bytes);
  // Charges `bytes` at once, without waiting, past the total if need be.
  static Charge Take(const std::shared_ptr<Account>& account, size_t bytes);

 private:
  friend class MemoryBudget;
  friend class Charge;
  const std::shared_ptr<State> state_;
  size_t held_ = 0;  // guarded by the budget's lock
};

// Bytes drawn for one account; given back when the charge is destroyed or released. Move-only. One
// charge is used by one thread at a time; different charges of one account by any threads.
class MemoryBudget::Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { Release(); }

  // Draws `more` for the same account, as Account::Draw; on error the charge is unchanged. A
  // charge that belongs to no account (default-made) holds nothing and draws nothing.
  Result<void> Grow(const ContextPtr& ctx, size_t more);
  // Takes `more` for the same account, as Account::Take.
  void Add(size_t more);
  // Gives back `bytes` of it (all of it when it holds less).
  void Shrink(size_t bytes);
  // Gives back everything; the charge then belongs to no account.
  void Release();

  size_t bytes() const { return bytes_; }
  const std::shared_ptr<Account>& account() const { return account_; }

 private:
  friend class Account;
  Charge(std::shared_ptr<Account> account, size_t bytes)
      : account_(std::move(account)), bytes_(bytes) {}

  std::shared_ptr<Account> account_;
  size_t bytes_ = 0;
};

}  // namespace ovrin
