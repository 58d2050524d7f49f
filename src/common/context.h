// Cancellation contexts.
//
// A Context ends when it is cancelled, when its deadline passes, or when its parent ends; its error
// then reads "context canceled" or "context deadline exceeded" (the shared errors ErrCanceled and
// ErrDeadlineExceeded, recognised with Error::Is). Every wait in this code base is bounded by one.
//
// Deadlines are observed lazily: a context does not run a timer. Err() compares the clock with the
// effective deadline (the earliest of its own and its ancestors'), and WaitUntil sleeps no longer
// than that deadline. Explicit cancellation is pushed down to derived contexts and to waiters.
//
// Threads: every operation may be called from any thread. A context is shared through
// std::shared_ptr; a derived context keeps its parent alive, never the other way round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"

namespace ovrin {

using Clock = std::chrono::steady_clock;

// The time point `timeout` after `now`, for deadlines computed from a length of time someone chose.
// A timeout of zero or less (or NaN) gives `now`: it has already passed. A timeout that reaches
// past what the clock can hold gives nullopt, "no deadline": adding it would overflow and wrap
// into the past, so a wait meant to be endless would end at once. Any duration type is taken as
// it is, since converting a long one to the clock's unit could overflow before anything is added.
template <class Rep, class Period>
std::optional<Clock::time_point> DeadlineAfter(std::chrono::duration<Rep, Period> timeout,
                                               Clock::time_point now = Clock::now()) {
  using Unit = Clock::duration;
  const std::chrono::duration<long double, Unit::period> wide(timeout);
  if (!(wide.count() > 0)) return now;
  const long double room = static_cast<long double>(Unit::max().count()) -
                           static_cast<long double>(now.time_since_epoch().count());
  if (wide.count() >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Unit>(timeout);
}

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Ends the context it belongs to with ErrCanceled. Safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

// State that a thread waits on with Context::WaitUntil. Derive the waiter's own state from it and
// share it through std::shared_ptr, so that a cancellation arriving just as the wait ends never
// touches freed memory: the notifier holds its own reference while it notifies.
struct Waitable {
  std::mutex mu;
  std::condition_variable cv;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never cancelled, no deadline.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  // Ends `timeout` from now; one too long for the clock to reach never ends by time.
  template <class Rep, class Period>
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       std::chrono::duration<Rep, Period> timeout) {
    return Derive(parent, DeadlineAfter(timeout));
  }

  // A context that ends when `parent` ends and carries `value` under `key` (the address of an
  // object its owner keeps for the purpose): how a library hands something to code it calls with
  // a context, a request's progress reporter say, without a parameter for it.
  static ContextPtr WithValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value);
  // The value under `key` of this context or of its nearest ancestor that has one; nullptr when
  // none has.
  std::shared_ptr<const void> Value(const void* key) const;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Why the context ended, or nullopt while it is live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The effective deadline: the earliest of this context's and its ancestors'.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until pred() holds or the context ends; returns nullopt when pred() held, else the
  // context's error. `lock` must hold w->mu, which guards everything pred reads; whoever changes
  // that state must notify w->cv while holding or after releasing w->mu. pred wins a tie.
  template <class Pred>
  std::optional<Error> WaitUntil(const std::shared_ptr<Waitable>& w,
                                 std::unique_lock<std::mutex>& lock, Pred pred) const;

  // Sleeps for `length`, or less when the context ends first (by a cancel or by its deadline):
  // nullopt after the whole time, else the context's error. What a long call waits with between
  // its steps, so that a cancelled call ends at once:
  //   if (auto err = ctx->SleepFor(std::chrono::seconds(2))) return *err;
  template <class Rep, class Period>
  std::optional<Error> SleepFor(std::chrono::duration<Rep, Period> length) const;

  // WaitUntil bounded by `length` as well: true when pred() held, false when `length` passed
  // first, the context's error when it ended first. The Result's state says whether the context
  // ended, its value whether pred() held. pred wins a tie with either end, and the context's end
  // wins one with `length`. `lock` and the notifying side follow WaitUntil's rules.
  template <class Pred, class Rep, class Period>
  Result<bool> WaitFor(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lock,
                       Pred pred, std::chrono::duration<Rep, Period> length) const;
  // For state that nobody notifies about (a file, a job on another service): tests pred() every
  // `every` (at least a millisecond; that interval is the caller's choice) with SleepFor between
  // the tests, within `length`. Results as above.
  template <class Pred, class Rep, class Period, class Rep2, class Period2>
  Result<bool> WaitFor(Pred pred, std::chrono::duration<Rep, Period> length,
                       std::chrono::duration<Rep2, Period2> every) const;

  // Calls fn once, on the cancelling thread, when this context is cancelled (itself or through an
  // ancestor). Deadlines do not fire it: waiters observe them through Deadline(). Returns the id
  // to remove it with, or 0 when nothing was registered: the context had already been cancelled
  // (check Err()) or can never be (Background). fn may run concurrently with, or just after,
  // RemoveOnCancel; it must own whatever it touches.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

 private:
  struct Shared;  // what Derive allocates: the context and its reference count in one block
  Context(ContextPtr parent, std::optional<Clock::time_point> deadline);
  static std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent,
                                                  std::optional<Clock::time_point> deadline);
  void Cancel(const Error& why);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  uint64_t parent_subscription_ = 0;
  // Set before the context is shared, read-only afterwards (WithValue).
  const void* value_key_ = nullptr;
  std::shared_ptr<const void> value_;

  // Guards the members below. Registering interest in a context does not change what it is, so
  // the callback table is mutable and OnCancel works on a const context.
  mutable std::mutex mu_;
  std::optional<Error> err_;
  mutable std::map<uint64_t, std::function<void()>> on_cancel_;
  mutable uint64_t next_id_ = 1;
};

template <class Pred>
std::optional<Error> Context::WaitUntil(const std::shared_ptr<Waitable>& w,
                                        std::unique_lock<std::mutex>& lock, Pred pred) const {
  if (pred()) return std::nullopt;
  if (auto err = Err()) return err;
  std::weak_ptr<Waitable> weak = w;
  const uint64_t sub = OnCancel([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard<std::mutex> g(s->mu); }
      s->cv.notify_all();
    }
  });
  std::optional<Error> result;
  for (;;) {
    if (pred()) break;
    if ((result = Err())) break;
    if (deadline_) {
      w->cv.wait_until(lock, *deadline_);
    } else {
      w->cv.wait(lock);
    }
  }
  RemoveOnCancel(sub);
  return result;
}

template <class Pred, class Rep, class Period>
Result<bool> Context::WaitFor(const std::shared_ptr<Waitable>& w,
                              std::unique_lock<std::mutex>& lock, Pred pred,
                              std::chrono::duration<Rep, Period> length) const {
  const std::optional<Clock::time_point> until = DeadlineAfter(length);
  if (pred()) return true;
  if (auto err = Err()) return *err;
  // The wake-up for the end of the wait: the earlier of the context's deadline and `until`.
  std::optional<Clock::time_point> wake = until;
  if (deadline_ && (!wake || *deadline_ < *wake)) wake = deadline_;
  std::weak_ptr<Waitable> weak = w;
  const uint64_t sub = OnCancel([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard<std::mutex> g(s->mu); }
      s->cv.notify_all();
    }
  });
  Result<bool> result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (auto err = Err()) {
      result = *err;
      break;
    }
    if (until && Clock::now() >= *until) break;
    if (wake) {
      w->cv.wait_until(lock, *wake);
    } else {
      w->cv.wait(lock);
    }
  }
  RemoveOnCancel(sub);
  return result;
}

template <class Rep, class Period>
std::optional<Error> Context::SleepFor(std::chrono::duration<Rep, Period> length) const {
  auto w = std::make_shared<Waitable>();
  std::unique_lock<std::mutex> lock(w->mu);
  Result<bool> slept = WaitFor(w, lock, [] { return false; }, length);
  if (!slept) return slept.error();
  return std::nullopt;
}

template <class Pred, class Rep, class Period, class Rep2, class Period2>
Result<bool> Context::WaitFor(Pred pred, std::chrono::duration<Rep, Period> length,
                              std::chrono::duration<Rep2, Period2> every) const {
  const std::optional<Clock::time_point> until = DeadlineAfter(length);
  // Taken as it is, as DeadlineAfter takes a length: converting a long one could overflow.
  const std::chrono::duration<long double, Clock::period> wide(every);
  Clock::duration step = wide.count() >= static_cast<long double>(Clock::duration::max().count())
                             ? Clock::duration::max()
                             : std::chrono::duration_cast<Clock::duration>(every);
  if (step < std::chrono::milliseconds(1)) step = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    if (auto err = Err()) return *err;
    const auto now = Clock::now();
    if (until && now >= *until) return false;
    Clock::duration nap = step;
    if (until && *until - now < nap) nap = *until - now;
    if (auto err = SleepFor(nap)) return *err;
  }
}

}  // namespace ovrin
