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
//  - Send, Call and CallStream may be called from any number of other threads at once; frames are
//    serialised by the frame writer.
//  - mu_ guards the plugin id, the granted capabilities and the two routing tables; it is held only
//    for map and field accesses, never while writing, waiting or calling out. close_mu_ serialises
//    the one transition to closed and is never held together with mu_.
// Ownership: the Conn owns its reader and writer and shares the stream with its creator; Close
// closes the stream. A Conn is held through std::shared_ptr by its owner and by the read loop.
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
#include <vector>

#include "common/budget.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/stream.h"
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

class Conn {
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

  // Reads and routes envelopes until reading fails (a clean end of input included), then fails
  // every waiting call. Only the stream ends the loop; `ctx` only ends a pause of the intake
  // (after it has ended, frames are taken as they come).
  void ReadLoop(const ContextPtr& ctx);

  // Fails all waiting calls (once), then closes the stream and returns the stream's result.
  Result<void> Close();

  bool closed() const { return closed_.load(); }

  // Estimated bytes currently charged to frames taken in (tests and benchmarks).
  size_t IntakeHeld() const;
  // Waits until the read loop is paused by the intake limits, at most `within`; true when it is
  // (tests).
  bool WaitIntakePaused(std::chrono::milliseconds within) const;

 private:
  struct ReplySlot;

  Conn(std::string id, std::shared_ptr<ByteStream> stream, LeasedIncomingHandler on_incoming,
       IntakeLimits limits);
  // Waits until a frame of `frame_bytes` may be taken in, then charges it.
  IntakeLease admit(const ContextPtr& ctx, uint32_t frame_bytes);
  // The envelope of a frame's text: decoded in full, or only its head when the budget says it
  // would cost too much (the lease then says why); the lease's charge follows the count.
  Result<Envelope> decode(std::string text, IntakeLease& lease);
  void callWaiting(int delta);
  void deliver(Envelope e, IntakeLease lease);
  void failPending();
  void unregisterPending(const std::string& id);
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
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending_;
  std::unordered_map<std::string, EventCallback> streaming_;

  std::mutex close_mu_;  // serialises the one transition of closed_
  std::atomic<bool> closed_{false};

  std::shared_mutex observer_mu_;  // guards observer_
  EnvelopeObserver observer_;
};

}  // namespace ovrin::pluginbus
