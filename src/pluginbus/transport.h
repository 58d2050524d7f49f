// Conn: one end of the bus over one byte stream.
//
// It sends envelopes, makes calls and waits for their replies by id (optionally taking stream
// events on the way), withdraws a call with a CANCEL when its caller stops waiting, runs the read
// loop that decodes and routes every incoming frame, and fails every waiting call when the stream
// ends.
//
// Threads:
//  - ReadLoop runs on one thread, the only reader of the stream. Everything it calls (stream-event
//    callbacks, the incoming handler, the observer) runs on that thread, outside every lock, and
//    must return promptly: while one runs, no reply is routed. In particular the incoming handler
//    must never make a Call itself.
//  - Send, Post, Call, CallStream and CallAsync may be called from any number of other threads at
//    once; frames are serialised by the frame writer.
//  - CallAsync's callbacks run on whichever thread ends the call (see there); the time limits of
//    asynchronous calls are kept by one timer thread, started by the first such call.
//  - mu_ guards the plugin id, the granted capabilities and the routing tables; it is held only
//    for map and field accesses, never while writing, waiting or calling out. close_mu_ serialises
//    the one transition to closed and is never held together with mu_.
// Every call, waiting or asynchronous, has one entry in the table of pending calls, and whoever
// takes the entry out ends the call: its reply, its time limit, its caller's cancellation or the
// end of the connection, whichever comes first. That is what makes every call end exactly once.
// Ownership: the Conn owns its reader and writer and the timer thread, and shares the stream with
// its creator; Close closes the stream. A Conn is held through std::shared_ptr by its owner and by
// the read loop; destroying it ends the asynchronous calls still pending with ErrConnClosed.
//
// Intake (backpressure). A Conn made with IntakeLimits bounds what the read loop takes in: each
// frame is charged its estimated memory cost (IntakeCost) before its body is read, and the charge
// is held by an IntakeLease that the incoming handler keeps until it has answered the request (a
// frame that is not a request is released once it has been routed). When the next frame would
// take the held total past the soft limit, the loop stops reading until leases are released; the
// frames stay in the stream and the peer's writes block, as with any stream server. While one of
// our own calls waits for its reply, though, the loop reads on up to the hard limit, because the
// work holding the leases may be waiting for that very reply: think of every worker of the owner
// busy with a request that waits for the peer's answer to a call, with the answers queued in the
// stream behind more requests. Why this cannot deadlock:
//  - below the soft limit the loop reads everything;
//  - between the limits it reads whenever a call of ours waits, so every reply reaches its call;
//    when no call waits, nothing that holds a lease depends on the loop, and the leases are
//    released as that work ends (by its own time limits at the latest);
//  - at the hard limit it stops even for replies: a call that then waits ends by its own time
//    limit (30 seconds for the SDK's calls), the work around it ends and releases its leases. Only
//    a peer that keeps writing requests past the hard limit while it owes us replies meets this.
// A frame is always taken when nothing is held, however large, so no frame waits for ever. The
// ledger of charges has a lock of its own, never held with mu_ or while reading; a lease may be
// released on any thread.
//
// Memory. With a MemoryBudget in its limits, the Conn also charges each frame to the budget, on
// an account of the frame's own that its lease carries (IntakeLease::account): the owner binds it
// to the thread that handles the frame, so that the rest of that work (a service answer read for
// a request, the reply built for it) draws from the same account, and waits for memory when the
// budget is spent. The read loop itself only ever takes its charges, never waits for them: its
// pauses stay those of the intake limits above, so that whatever work waits for memory, the
// peer's replies to our calls and its other frames are still taken in and routed as before, and
// the argument above holds unchanged. A frame of kCountFrom bytes or more is first counted
// (json::ValueCost) and charged what it will cost once decoded; one that would cost more than the
// budget's per_call is not decoded at all: only its head is (DecodeEnvelopeHead), and its lease
// says why (IntakeLease::refused), so that a request can be answered with that instead. A reply
// of that kind fails its call with the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/budget.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/stream.h"
#include "common/timer.h"
#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"

namespace ovrin::pluginbus {

// "pluginbus: connection closed", recognised by identity.
const Error& ErrConnClosed();

// Carried by the error of a call that the peer answered with an ERROR envelope with an `error`
// object: the reply itself. The error's text is "<code>: <message>".
class RemoteError : public ErrorDetail {
 public:
  explicit RemoteError(Envelope reply) : reply(std::move(reply)) {}
  Envelope reply;
};

enum class EnvelopeDirection { kIn, kOut };
inline std::string_view DirectionName(EnvelopeDirection d) {
  return d == EnvelopeDirection::kIn ? "in" : "out";
}

// The part of the intake limit that one frame holds, from the moment the read loop charged it
// until the lease is released (destroyed, or Release). Move-only; may be released on any thread.
class IntakeLease {
 public:
  IntakeLease() = default;
  IntakeLease(IntakeLease&& other) noexcept;
  IntakeLease& operator=(IntakeLease&& other) noexcept;
  IntakeLease(const IntakeLease&) = delete;
  IntakeLease& operator=(const IntakeLease&) = delete;
  ~IntakeLease() { Release(); }

  void Release();
  size_t bytes() const { return bytes_; }

  // The budget account the frame is charged to (null without a budget): the account that the
  // rest of the frame's work draws from.
  const std::shared_ptr<MemoryBudget::Account>& account() const { return memory_.account(); }
  // Why the frame's payload was not decoded (too costly), or nullopt.
  const std::optional<Error>& refused() const { return refused_; }

 private:
  friend class Conn;
  struct Ledger;
  IntakeLease(std::shared_ptr<Ledger> ledger, size_t bytes)
      : ledger_(std::move(ledger)), bytes_(bytes) {}

  std::shared_ptr<Ledger> ledger_;
  size_t bytes_ = 0;
  MemoryBudget::Charge memory_;
  std::optional<Error> refused_;
};

// Limits on the estimated bytes of frames taken in and not yet released (see the file comment),
// and the budget that frames are charged to (none: nothing is charged, every frame is decoded).
struct IntakeLimits {
  size_t soft_bytes;
  size_t hard_bytes;
  std::shared_ptr<MemoryBudget> memory = nullptr;
};

// Frames of this many bytes or more are counted before they are decoded (with a budget).
inline constexpr uint32_t kCountFrom = 1024 * 1024;

// The estimated memory cost of a frame of `frame_bytes` once decoded and waiting to be handled:
// its generic values take up to about eight times the text for dense small values (sixteen bytes
// a number, written in two), plus what every request holds besides (envelope, context, task).
size_t IntakeCost(uint32_t frame_bytes);

using IncomingHandler = std::function<void(Envelope)>;
// As IncomingHandler, with the frame's intake lease, which the handler keeps as long as the
// envelope's work is outstanding.
using LeasedIncomingHandler = std::function<void(Envelope, IntakeLease)>;
using EventCallback = std::function<void(const Envelope&)>;
using EnvelopeObserver = std::function<void(EnvelopeDirection, const Envelope&)>;
// The end of an asynchronous call: what Call would have returned.
using CallDone = std::function<void(Result<Envelope>)>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Builds the reader and writer over `stream`; reads and writes nothing.
  static std::shared_ptr<Conn> New(std::string id, std::shared_ptr<ByteStream> stream,
                                   IncomingHandler on_incoming);
  // As New, with the read loop's intake bounded by `limits`.
  static std::shared_ptr<Conn> New(std::string id, std::shared_ptr<ByteStream> stream,
                                   LeasedIncomingHandler on_incoming, IntakeLimits limits);

  const std::string& ID() const { return id_; }
  std::string PluginID() const;
  // Stamped into meta.plugin_id of every request this side sends.
  void SetPluginID(std::string plugin_id);
  // Stamped into meta.caps of every request sent afterwards (when not empty).
  void SetCapsGranted(std::vector<std::string> caps);
  // Sees every envelope sent and received (on the sending thread and on the read loop).
  void SetObserver(EnvelopeObserver observer);

  // Writes one frame. Works as long as the stream accepts bytes, also after the connection closed.
  Result<void> Send(const Envelope& e);
  // As Send, but returns once the frame is written or handed to the thread writing now, which
  // writes it after the frames it already has (FrameWriter::PostEnvelope): for replies and events,
  // whose senders have nothing to do once they are on their way. A write failure after the
  // hand-over reaches only later frames.
  Result<void> Post(const Envelope& e);

  // Sends a request and waits for its reply, at most `timeout` (none when <= 0) and never past the
  // end of `ctx`. Errors: ErrConnClosed (closed before sending, or while waiting); the write error;
  // "<code>: <message>" with a RemoteError detail for an ERROR reply with an error object;
  // "context deadline exceeded" / "context canceled" after a CANCEL for the call has been sent.
  // An ERROR reply without an error object is returned as a reply.
  Result<Envelope> Call(const ContextPtr& ctx, std::string method, std::optional<Payload> params,
                        std::chrono::nanoseconds timeout);
  // As Call; EVENT envelopes whose reply_to names the call go to `on_event` (on the read loop)
  // until the call returns.
  Result<Envelope> CallStream(const ContextPtr& ctx, std::string method,
                              std::optional<Payload> params, std::chrono::nanoseconds timeout,
                              EventCallback on_event);

  // As Call, without waiting: writes the request and returns; `done` runs exactly once with what
  // Call would return, on the thread that ends the call:
  //  - the read loop, for the reply, or for ErrConnClosed when the stream ends;
  //  - the timer thread, for "context deadline exceeded" once `timeout` (none when <= 0) or the
  //    deadline of `ctx` has passed;
  //  - the thread that cancels `ctx`, for "context canceled";
  //  - the thread that calls Close (or destroys the Conn), for ErrConnClosed;
  //  - the calling thread, before CallAsync returns, when nothing could be sent: the connection
  //    was closed (ErrConnClosed), `ctx` had ended already (its error), or the write failed.
  // A call that gives up after its request went out is withdrawn with one CANCEL, as Call's is.
  // CallAsync waits while the peer's input is full, as Call does. `done` must return promptly
  // (while it runs on the read loop no reply is routed), must never wait for the peer (no Call),
  // and must own what it touches. With `on_event`, EVENT envelopes whose reply_to names the call
  // go to it (on the read loop, under the same rules as `done`) until `done` runs.
  void CallAsync(const ContextPtr& ctx, std::string method, std::optional<Payload> params,
                 std::chrono::nanoseconds timeout, CallDone done, EventCallback on_event = {});

  // Reads and routes envelopes until reading fails (a clean end of input included), then fails
  // every waiting call. Only the stream ends the loop; `ctx` only ends a pause of the intake
  // (after it has ended, frames are taken as they come).
  void ReadLoop(const ContextPtr& ctx);

  // Fails all waiting calls (once), then closes the stream and returns the stream's result.
  Result<void> Close();
  ~Conn();

  bool closed() const { return closed_.load(); }

  // Estimated bytes currently charged to frames taken in (tests and benchmarks).
  size_t IntakeHeld() const;
  // Waits until the read loop is paused by the intake limits, at most `within`; true when it is
  // (tests).
  bool WaitIntakePaused(std::chrono::milliseconds within) const;

 private:
  struct ReplySlot;
  // One call waiting for its reply. A Call's thread waits on `slot`; an asynchronous call has
  // `done`, and what else may end it: its context and its entry in the timer.
  struct PendingCall {
    std::shared_ptr<ReplySlot> slot;
    CallDone done;
    ContextPtr ctx;
    uint64_t cancel_sub = 0;  // the context's OnCancel registration (0: none)
    std::optional<Timer::Entry> deadline;
    bool sent = false;  // the request has been written, so a CANCEL may follow it
    std::string stream_id;  // an asynchronous call with an event callback: its id in streaming_
  };

  Conn(std::string id, std::shared_ptr<ByteStream> stream, LeasedIncomingHandler on_incoming,
       IntakeLimits limits);
  // Waits until a frame of `frame_bytes` may be taken in, then charges it.
  IntakeLease admit(const ContextPtr& ctx, uint32_t frame_bytes);
  // The envelope of a frame's text: decoded in full, or only its head when the budget says it
  // would cost too much (the lease then says why); the lease's charge follows the count.
  Result<Envelope> decode(std::string text, IntakeLease& lease);
  void callWaiting(int delta);
  // Builds the request and puts `call` (moved from only then) into the table; ErrConnClosed once
  // the connection has closed.
  Result<Envelope> registerCall(std::string method, std::optional<Payload> params,
                                PendingCall& call, EventCallback on_event);
  // Takes a call out of the table; nullopt when it has ended already.
  std::optional<PendingCall> takePending(const std::string& id);
  // Ends a call taken out of the table with `outcome`.
  void finish(PendingCall& call, Result<Envelope> outcome);
  // Makes the end of `ctx` and the deadline withdraw an asynchronous call; false when the call
  // has ended already.
  bool watchCall(const std::string& id, const ContextPtr& ctx,
                 std::optional<Clock::time_point> deadline);
  // Writes an asynchronous call's request: ends the call when that fails, and sends the CANCEL
  // owed when the call was withdrawn meanwhile.
  void sendCall(const Envelope& req);
  // Ends an asynchronous call that gave up waiting, with a CANCEL when its request went out (else
  // the CANCEL is owed: withdrawn_unsent_).
  void withdraw(const std::string& id, const Error& why);
  // The call ended before its request was written: no CANCEL is owed.
  void forgetWithdrawal(const std::string& id);
  void deliver(Envelope e, IntakeLease lease);
  void failPending();
  void unregisterStream(const std::string& id);
  void observe(EnvelopeDirection dir, const Envelope& e);

  const std::string id_;
  const std::shared_ptr<ByteStream> stream_;
  FrameReader reader_;
  FrameWriter writer_;
  const Logger log_;
  const LeasedIncomingHandler on_incoming_;
  const IntakeLimits limits_;
  const std::shared_ptr<IntakeLease::Ledger> ledger_;

  mutable std::mutex mu_;  // guards the members below, up to close_mu_
  std::string plugin_id_;
  std::vector<std::string> caps_granted_;
  std::unordered_map<std::string, PendingCall> pending_;
  std::unordered_map<std::string, EventCallback> streaming_;
  // Asynchronous calls withdrawn while CallAsync was still writing their request: it owes each a
  // CANCEL once the request is out.
  std::unordered_set<std::string> withdrawn_unsent_;

  std::mutex close_mu_;  // serialises the one transition of closed_
  std::atomic<bool> closed_{false};

  std::shared_mutex observer_mu_;  // guards observer_
  EnvelopeObserver observer_;

  Timer timer_;  // the time limits of asynchronous calls
};

}  // namespace ovrin::pluginbus
