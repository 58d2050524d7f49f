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

using IncomingHandler = std::function<void(Envelope)>;
using EventCallback = std::function<void(const Envelope&)>;
using EnvelopeObserver = std::function<void(EnvelopeDirection, const Envelope&)>;

class Conn {
 public:
  // Builds the reader and writer over `stream`; reads and writes nothing.
  static std::shared_ptr<Conn> New(std::string id, std::shared_ptr<ByteStream> stream,
                                   IncomingHandler on_incoming);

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
  // every waiting call. `ctx` is not consulted: only the stream ends the loop.
  void ReadLoop(const ContextPtr& ctx);

  // Fails all waiting calls (once), then closes the stream and returns the stream's result.
  Result<void> Close();

  bool closed() const { return closed_.load(); }

 private:
  struct ReplySlot;

  Conn(std::string id, std::shared_ptr<ByteStream> stream, IncomingHandler on_incoming);
  void deliver(Envelope e);
  void failPending();
  void unregisterPending(const std::string& id);
  void observe(EnvelopeDirection dir, const Envelope& e);

  const std::string id_;
  const std::shared_ptr<ByteStream> stream_;
  FrameReader reader_;
  FrameWriter writer_;
  const Logger log_;
  const IncomingHandler on_incoming_;

  mutable std::mutex mu_;  // guards the members below, up to close_mu_
  std::string plugin_id_;
  std::optional<HelloInfo> hello_;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending_;
  std::unordered_map<std::string, EventCallback> streaming_;

  std::mutex close_mu_;  // serialises the one transition of closed_
  std::atomic<bool> closed_{false};

  std::shared_mutex observer_mu_;  // guards observer_
  EnvelopeObserver observer_;
};

}  // namespace ovrin::pluginbus
