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
// Work that would otherwise wait in the middle of something that must not stand still (a service
// answer half read, whose server gives up on a connection that stops reading) reserves what it is
// likely to need before it starts (Account::Reserve): the wait, if there is one, comes first,
// while the work holds nothing anyone else waits for. While the reservation lives, the account's
// draws are served from it without waiting, and only what they take beyond it waits as any draw
// does; what the account gives back meanwhile goes back into it, so that the work's memory moves
// within what it reserved; all of it goes back when it ends. Reservations wait behind every draw
// (none is granted while a draw waits, save to the account with the overdraft, which never waits
// and which the waiting draws may be waiting for), so that memory given back goes to work under
// way before new work starts (else a stalled host would leave many calls half done). Among
// themselves they follow the rules of draws: the oldest may take the overdraft, once no draw waits.
// Waiting for a reservation cannot close a cycle: the memory it waits for is held by work that
// does not wait for the reserving work and ends by itself (a reply by being written to the peer,
// an answer being read by its own time limit), while the reserving work holds no more than its
// request's charge and not the overdraft, and draws, which the argument above covers, never wait
// for reservations. A peer that never reads again keeps its replies' memory for good; the waiting
// reservations then end by their contexts, which is why work that reserves gives its wait one.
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
// Ownership: accounts, charges and reservations share the budget's state, so any of them may
// outlive the budget object; a charge or a reservation keeps its account alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  class Reservation;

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
  // Whether a reservation of this account lives.
  bool Reserving() const;
  const Limits& limits() const;

  // Draws `bytes`, waiting until they fit (see MemoryBudget) or `ctx` ends; the context's error
  // then, and nothing is drawn. A null context waits as long as it takes.
  static Result<Charge> Draw(const std::shared_ptr<Account>& account, const ContextPtr& ctx,
                             size_t bytes);
  // Charges `bytes` at once, without waiting, past the total if need be.
  static Charge Take(const std::shared_ptr<Account>& account, size_t bytes);

  // Reserves memory for work about to start, waiting as Draw does (the context's error then, and
  // nothing is reserved). `bytes` is asked again each time the reservation is tried, under the
  // budget's lock, so that an estimate that changes while it waits applies at once (it must be
  // quick and must not use the budget); every reservation that ends wakes the waiting ones to try
  // again. While the reservation lives, the account's draws take from it first and what it gives
  // back goes into it. One reservation per account at a time: a second one while the first lives
  // is refused.
  static Result<Reservation> Reserve(const std::shared_ptr<Account>& account,
                                     const ContextPtr& ctx, const std::function<size_t()>& bytes);

 private:
  friend class MemoryBudget;
  friend class Charge;
  friend class Reservation;
  const std::shared_ptr<State> state_;
  // Guarded by the budget's lock.
  size_t held_ = 0;
  bool reserving_ = false;      // a reservation lives
  size_t reserved_ = 0;         // what is free in it (counted in held_)
  size_t reserve_in_use_ = 0;   // drawn since it began and not given back
  size_t reserve_peak_ = 0;     // the most reserve_in_use_ has been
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

// Memory reserved for an account's work ahead of its draws (see Account::Reserve); what is left of
// it goes back when it is destroyed or released. Move-only; used by the thread that does the work
// it was made for, the one that draws from the account meanwhile.
class MemoryBudget::Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept : account_(std::move(other.account_)) {}
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { Release(); }

  // What is free in it: reserved or given back, and not drawn.
  size_t left() const;
  // The most the account held at once of what it drew while the reservation lived (from it or
  // beyond it): what the work turned out to cost.
  size_t peak() const;
  // Gives all of it back to the budget and wakes the waiting draws; from here on the account's
  // draws wait as any do. A reservation that belongs to no account (default-made, released) does
  // nothing.
  void Release();

 private:
  friend class Account;
  explicit Reservation(std::shared_ptr<Account> account) : account_(std::move(account)) {}

  std::shared_ptr<Account> account_;
};

}  // namespace ovrin
