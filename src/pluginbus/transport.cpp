#include "pluginbus/transport.h"

namespace ovrin::pluginbus {

const Error& ErrConnClosed() {
  static const Error* e = new Error("pluginbus: connection closed");
  return *e;
}

// The hand-off point between the read loop and one waiting call. It holds at most one item: a
// reply, or the failure signal (an empty optional) when the connection fails.
struct Conn::ReplySlot : Waitable {
  std::optional<std::optional<Envelope>> item;  // guarded by mu
};

std::shared_ptr<Conn> Conn::New(std::string id, std::shared_ptr<ByteStream> stream,
                                IncomingHandler on_incoming) {
  return std::shared_ptr<Conn>(new Conn(std::move(id), std::move(stream), std::move(on_incoming)));
}

Conn::Conn(std::string id, std::shared_ptr<ByteStream> stream, IncomingHandler on_incoming)
    : id_(std::move(id)),
      stream_(std::move(stream)),
      reader_(stream_),
      writer_(stream_),
      log_(Logger::Default().With({{"component", "pluginbus.conn"}, {"conn", id_}})),
      on_incoming_(std::move(on_incoming)) {}

std::string Conn::PluginID() const {
  std::lock_guard<std::mutex> g(mu_);
  return plugin_id_;
}

void Conn::SetPluginID(std::string plugin_id) {
  std::lock_guard<std::mutex> g(mu_);
  plugin_id_ = std::move(plugin_id);
}

void Conn::SetCapsGranted(std::vector<std::string> caps) {
  std::lock_guard<std::mutex> g(mu_);
  if (!hello_) hello_.emplace();
  hello_->CapsGranted = std::move(caps);
}

void Conn::SetObserver(EnvelopeObserver observer) {
  std::unique_lock<std::shared_mutex> g(observer_mu_);
  observer_ = std::move(observer);
}

void Conn::observe(EnvelopeDirection dir, const Envelope& e) {
  EnvelopeObserver obs;
  {
    std::shared_lock<std::shared_mutex> g(observer_mu_);
    obs = observer_;
  }
  if (obs) obs(dir, e);
}

Result<void> Conn::Send(const Envelope& e) {
  auto r = writer_.WriteEnvelope(e);
  if (r) observe(EnvelopeDirection::kOut, e);
  return r;
}

Result<Envelope> Conn::Call(const ContextPtr& ctx, std::string method,
                            std::optional<Payload> params, std::chrono::nanoseconds timeout) {
  return CallStream(ctx, std::move(method), std::move(params), timeout, nullptr);
}

Result<Envelope> Conn::CallStream(const ContextPtr& ctx, std::string method,
                                  std::optional<Payload> params, std::chrono::nanoseconds timeout,
                                  EventCallback on_event) {
  Envelope req = NewRequest(std::move(method), std::move(params));
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard<std::mutex> g(mu_);
    req.Meta.PluginID = plugin_id_;
    if (hello_ && !hello_->CapsGranted.empty()) req.Meta.Caps = hello_->CapsGranted;
    if (closed_.load()) return ErrConnClosed();
    pending_.emplace(req.ID, slot);
    if (on_event) streaming_.emplace(req.ID, std::move(on_event));
  }
  const std::string id = req.ID;

  // The clock starts before the request is written.
  ContextPtr wait_ctx = ctx ? ctx : Context::Background();
  CancelFunc release;
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto [c, cancel] = Context::WithTimeout(wait_ctx, timeout);
    wait_ctx = std::move(c);
    release = std::move(cancel);
  }
  auto finish = [&](auto result) {
    unregisterPending(id);
    if (release) release();
    return result;
  };

  if (auto sent = Send(req); !sent) return finish(Result<Envelope>(sent.error()));

  std::optional<std::optional<Envelope>> item;
  std::optional<Error> ended;
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    ended = wait_ctx->WaitUntil(slot, lock, [&] { return slot->item.has_value(); });
    if (!ended) item = std::move(slot->item);
  }
  if (ended) {
    // Withdraw the call; the peer may already be gone, so a failed CANCEL changes nothing.
    (void)Send(NewCancel(id));
    return finish(Result<Envelope>(*ended));
  }
  if (!item->has_value()) return finish(Result<Envelope>(ErrConnClosed()));

  Envelope reply = std::move(**item);
  if (reply.Kind == kKindError && reply.Error) {
    std::string text = reply.Error->Code + ": " + reply.Error->Message;
    return finish(Result<Envelope>(
        Error::WithDetail(std::move(text), std::make_shared<RemoteError>(std::move(reply)))));
  }
  return finish(Result<Envelope>(std::move(reply)));
}

void Conn::unregisterPending(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  pending_.erase(id);
  streaming_.erase(id);
}

void Conn::deliver(Envelope e) {
  if (e.Kind == kKindResponse || e.Kind == kKindError) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = pending_.find(e.ID); it != pending_.end()) slot = it->second;
    }
    if (!slot) return;  // nobody waits: timed out, cancelled, or never asked
    {
      std::lock_guard<std::mutex> g(slot->mu);
      if (slot->item) return;  // a second reply for the same call
      slot->item.emplace(std::move(e));
    }
    slot->cv.notify_all();
    return;
  }

  if (e.Kind == kKindEvent && !e.ReplyTo.empty()) {
    EventCallback cb;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = streaming_.find(e.ReplyTo); it != streaming_.end()) cb = it->second;
    }
    if (cb) {
      cb(e);
      return;
    }
  }

  if (e.Kind == kKindRequest || e.Kind == kKindCancel || e.Kind == kKindAck ||
      e.Kind == kKindEvent) {
    if (on_incoming_) on_incoming_(std::move(e));
  }
  // Any other kind, an empty one included, is dropped.
}

void Conn::ReadLoop(const ContextPtr& /*ctx*/) {
  for (;;) {
    auto env = reader_.ReadEnvelope();
    if (!env) {
      if (!env.error().Is(ErrEOF())) log_.Debug("conn.read_error", {{"err", env.error()}});
      break;
    }
    observe(EnvelopeDirection::kIn, *env);
    deliver(std::move(*env));
  }
  failPending();
}

void Conn::failPending() {
  {
    std::lock_guard<std::mutex> g(close_mu_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  std::vector<std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard<std::mutex> g(mu_);
    slots.reserve(pending_.size());
    for (auto& [id, slot] : pending_) slots.push_back(slot);
    // Stream callbacks stay: the waiting calls remove them as they return.
    pending_.clear();
  }
  for (auto& slot : slots) {
    {
      std::lock_guard<std::mutex> g(slot->mu);
      if (slot->item) continue;
      slot->item.emplace(std::nullopt);
    }
    slot->cv.notify_all();
  }
}

Result<void> Conn::Close() {
  failPending();
  return stream_->Close();
}

}  // namespace ovrin::pluginbus
