// AsyncCalls: requests to the plugin that end with a callback instead of a waiting thread.
//
// A server with many calls in flight would otherwise hold a thread per call, and pay two thread
// hand-offs per call (to the waiting thread, then from the read loop back to it); on a busy
// machine those hand-offs cost more than the rest of the call. So the request is written by the
// caller's thread, the reply is picked up on the connection's read loop through its envelope
// observer (the connection drops a reply that no Call waits for, after the observer saw it), and
// the callback runs right there. Time limits are kept by one timer thread; the end of the
// caller's context withdraws the call with a CANCEL, as Conn::Call does.
//
// Every call ends exactly once, whichever comes first: its reply, its time limit, the end of its
// context, the end of the connection (FailAll), or a request that could not be written.
//
// Threads: Start from any thread (it writes the request, so it waits while the plugin's input is
// full, as Conn::Call does); OnEnvelope from the connection's observer (it acts only on incoming
// replies, on the read loop, where a callback that blocks holds up every reply after it);
// FailAll from the read loop; Stop from the owner. mu_ guards the table and the timer's state;
// callbacks run outside it. Owns the timer thread; shares the connection with its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/context.h"
#include "common/error.h"
#include "pluginbus/transport.h"

namespace ovrin::tools {

class AsyncCalls : public std::enable_shared_from_this<AsyncCalls> {
 public:
  // With the reply envelope (an ERROR reply with an error object is the error "<code>:
  // <message>", as Conn::Call has it), or the error: "context deadline exceeded" (time limit; a
  // CANCEL was sent), "context canceled" (the context ended; a CANCEL was sent), ErrConnClosed,
  // or the write error. Runs on the read loop, the timer thread, the cancelling thread or the
  // caller's thread; it must return promptly and own what it touches.
  using Done = std::function<void(Result<pluginbus::Envelope>)>;

  static std::shared_ptr<AsyncCalls> New(std::shared_ptr<pluginbus::Conn> conn);
  ~AsyncCalls();
  AsyncCalls(const AsyncCalls&) = delete;
  AsyncCalls& operator=(const AsyncCalls&) = delete;

  // Writes the request and returns; `done` runs once, later or (a context already ended, a write
  // that failed, the connection closed) before Start returns.
  void Start(const ContextPtr& ctx, std::string method, pluginbus::Payload params,
             std::chrono::milliseconds timeout, Done done);

  // For the connection's observer: ends the call an incoming reply answers.
  void OnEnvelope(pluginbus::EnvelopeDirection dir, const pluginbus::Envelope& e);
  // The connection ended: every call still waiting gets ErrConnClosed; later Starts too.
  void FailAll();
  // FailAll, and the timer thread ends. Repeatable; the destructor calls it.
  void Stop();

 private:
  using Deadlines = std::multimap<Clock::time_point, std::string>;
  struct Pending {
    Done done;
    ContextPtr ctx;
    uint64_t cancel_sub = 0;  // the context's OnCancel registration (0: none)
    bool sent = false;        // the request has been written (a CANCEL may follow it)
    std::optional<Deadlines::iterator> deadline;  // its entry in deadlines_
  };

  explicit AsyncCalls(std::shared_ptr<pluginbus::Conn> conn);
  // Takes the call out of the table (and its deadline out of the timer's); nullopt when it has
  // ended already. Whoever takes it ends it: that is what makes "exactly once".
  std::optional<Pending> Take(const std::string& id);
  std::optional<Pending> TakeLocked(const std::string& id);  // mu_ held
  // Runs `p`'s callback with `outcome`, after its cancellation interest is given up.
  static void Finish(Pending& p, Result<pluginbus::Envelope> outcome);
  // Ends a call that gave up waiting: a CANCEL to the plugin (when the request went out), then
  // its callback with `why`.
  void Withdraw(const std::string& id, const Error& why);
  void TimerLoop();

  const std::shared_ptr<pluginbus::Conn> conn_;
  std::thread timer_;

  std::mutex mu_;  // guards the members below
  std::condition_variable timer_cv_;  // an earlier deadline, or the end
  std::unordered_map<std::string, Pending> pending_;  // by request id
  Deadlines deadlines_;  // of the calls in pending_ that have a time limit
  // Calls withdrawn while Start was still writing their request: Start owes each a CANCEL.
  std::unordered_set<std::string> withdrawn_unsent_;
  // When the timer thread wakes next by itself (none: it waits to be woken).
  std::optional<Clock::time_point> timer_wakes_at_;
  bool closed_ = false;
  bool stopping_ = false;
};

}  // namespace ovrin::tools
