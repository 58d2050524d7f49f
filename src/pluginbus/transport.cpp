#include "pluginbus/transport.h"

#include <algorithm>
#include <limits>

namespace ovrin::pluginbus {

const Error& ErrConnClosed() {
  static const Error* e = new Error("pluginbus: connection closed");
  return *e;
}

// The hand-off point between the thread that ends a call and the thread waiting for it. It holds
// at most one item: what the call returns.
struct Conn::ReplySlot : Waitable {
  std::optional<Result<Envelope>> item;  // guarded by mu
};

// What the intake leases of one connection hold, and how many of its calls wait for a reply.
struct IntakeLease::Ledger : Waitable {
  size_t held = 0;           // guarded by mu
  size_t calls_waiting = 0;  // guarded by mu
  bool paused = false;       // guarded by mu: the read loop waits in admit
};

IntakeLease::IntakeLease(IntakeLease&& other) noexcept
    : ledger_(std::move(other.ledger_)),
      bytes_(other.bytes_),
      memory_(std::move(other.memory_)),
      refused_(std::move(other.refused_)) {
  other.bytes_ = 0;
}

IntakeLease& IntakeLease::operator=(IntakeLease&& other) noexcept {
  if (this != &other) {
    Release();
    ledger_ = std::move(other.ledger_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
    memory_ = std::move(other.memory_);
    refused_ = std::move(other.refused_);
  }
  return *this;
}

void IntakeLease::Release() {
  memory_.Release();
  if (!ledger_) return;
  {
    std::lock_guard<std::mutex> g(ledger_->mu);
    ledger_->held -= bytes_;
  }
  ledger_->cv.notify_all();
  ledger_.reset();
  bytes_ = 0;
}

namespace {

// Beside its values a request holds its envelope, a context, a task and its place in the tables:
// about 4 KiB, which also bounds how many tiny requests wait at once.
constexpr size_t kIntakePerFrame = 4096;

}  // namespace

size_t IntakeCost(uint32_t frame_bytes) {
  // A generic value is 16 bytes, and the densest JSON spends two bytes on one (a digit and a
  // comma); containers and strings cost more per value but also more text per value. A frame
  // large enough to matter is counted once its text is in (Conn::decode).
  constexpr size_t kValueBytesPerTextByte = 8;
  return kIntakePerFrame + size_t{frame_bytes} * kValueBytesPerTextByte;
}

std::shared_ptr<Conn> Conn::New(std::string id, std::shared_ptr<ByteStream> stream,
                                IncomingHandler on_incoming) {
  LeasedIncomingHandler leased;
  if (on_incoming) {
    leased = [handler = std::move(on_incoming)](Envelope e, IntakeLease) {
      handler(std::move(e));
    };
  }
  constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  return std::shared_ptr<Conn>(
      new Conn(std::move(id), std::move(stream), std::move(leased), {kUnbounded, kUnbounded}));
}

std::shared_ptr<Conn> Conn::New(std::string id, std::shared_ptr<ByteStream> stream,
                                LeasedIncomingHandler on_incoming, IntakeLimits limits) {
  return std::shared_ptr<Conn>(
      new Conn(std::move(id), std::move(stream), std::move(on_incoming), limits));
}

Conn::Conn(std::string id, std::shared_ptr<ByteStream> stream, LeasedIncomingHandler on_incoming,
           IntakeLimits limits)
    : id_(std::move(id)),
      stream_(std::move(stream)),
      reader_(stream_),
      writer_(stream_),
      log_(Logger::Default().With({{"component", "pluginbus.conn"}, {"conn", id_}})),
      on_incoming_(std::move(on_incoming)),
      limits_(limits),
      ledger_(std::make_shared<IntakeLease::Ledger>()) {}

size_t Conn::IntakeHeld() const {
  std::lock_guard<std::mutex> g(ledger_->mu);
  return ledger_->held;
}

IntakeLease Conn::admit(const ContextPtr& ctx, uint32_t frame_bytes) {
  const size_t cost = IntakeCost(frame_bytes);
  auto affordable = [&] {
    if (ledger_->held == 0) return true;
    const size_t limit = ledger_->calls_waiting > 0 ? limits_.hard_bytes : limits_.soft_bytes;
    return ledger_->held <= limit && cost <= limit - ledger_->held;
  };
  std::unique_lock<std::mutex> lock(ledger_->mu);
  if (!affordable()) {
    ledger_->paused = true;
    ledger_->cv.notify_all();
    // Once the loop's context has ended the frames are taken as they come: the owner is shutting
    // down and answers whatever it still receives without running it.
    (void)ctx->WaitUntil(ledger_, lock, affordable);
    ledger_->paused = false;
  }
  ledger_->held += cost;
  lock.unlock();
  IntakeLease lease(ledger_, cost);
  if (limits_.memory) lease.memory_ = MemoryBudget::Account::Take(limits_.memory->Open(), cost);
  return lease;
}

Result<Envelope> Conn::decode(std::string text, IntakeLease& lease) {
  if (!limits_.memory || text.size() < kCountFrom) return FrameReader::DecodeBody(std::move(text));
  // While it is decoded the text is held as well as the values.
  const size_t cost = kIntakePerFrame + text.size() + json::ValueCost(json::ShapeOf(text));
  const size_t most = limits_.memory->limits().per_call;
  if (cost <= most) {
    if (cost > lease.memory_.bytes()) {
      lease.memory_.Add(cost - lease.memory_.bytes());
    } else {
      lease.memory_.Shrink(lease.memory_.bytes() - cost);
    }
    return FrameReader::DecodeBody(std::move(text));
  }
  auto head = DecodeEnvelopeHead(text);
  if (!head) return Error::Wrap("decode envelope", head.error());
  const char* what = head->Kind == kKindRequest                                ? "request"
                     : head->Kind == kKindResponse || head->Kind == kKindError ? "reply"
                                                                               : "message";
  lease.refused_ = Error(std::string(what) + " too large: about " + std::to_string(cost) +
                         " bytes in memory once decoded, more than " + std::to_string(most));
  lease.memory_.Shrink(lease.memory_.bytes() - std::min(lease.memory_.bytes(), kIntakePerFrame));
  return head;
}

bool Conn::WaitIntakePaused(std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(ledger_->mu);
  return ledger_->cv.wait_for(lock, within, [&] { return ledger_->paused; });
}

void Conn::callWaiting(int delta) {
  {
    std::lock_guard<std::mutex> g(ledger_->mu);
    if (delta > 0) {
      ++ledger_->calls_waiting;
    } else {
      --ledger_->calls_waiting;
    }
  }
  // A paused loop may now read on up to the hard limit.
  if (delta > 0) ledger_->cv.notify_all();
}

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
  caps_granted_ = std::move(caps);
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

Result<void> Conn::Post(const Envelope& e) {
  auto r = writer_.PostEnvelope(e);
  if (r) observe(EnvelopeDirection::kOut, e);
  return r;
}

Result<Envelope> Conn::Call(const ContextPtr& ctx, std::string method,
                            std::optional<Payload> params, std::chrono::nanoseconds timeout) {
  return CallStream(ctx, std::move(method), std::move(params), timeout, nullptr);
}

Result<Envelope> Conn::registerCall(std::string method, std::optional<Payload> params,
                                    PendingCall& call, EventCallback on_event) {
  Envelope req = NewRequest(std::move(method), std::move(params));
  {
    std::lock_guard<std::mutex> g(mu_);
    req.Meta.PluginID = plugin_id_;
    if (!caps_granted_.empty()) req.Meta.Caps = caps_granted_;
    if (closed_.load()) return ErrConnClosed();
    if (on_event) {
      call.stream_id = req.ID;
      streaming_.emplace(req.ID, std::move(on_event));
    }
    pending_.emplace(req.ID, std::move(call));
  }
  // From before the request is written until the call ends, the read loop must stay free to take
  // in the reply.
  callWaiting(+1);
  return req;
}

std::optional<Conn::PendingCall> Conn::takePending(const std::string& id) {
  std::optional<PendingCall> call;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    call.emplace(std::move(it->second));
    pending_.erase(it);
  }
  callWaiting(-1);
  return call;
}

void Conn::finish(PendingCall& call, Result<Envelope> outcome) {
  if (call.slot) {
    {
      std::lock_guard<std::mutex> g(call.slot->mu);
      call.slot->item.emplace(std::move(outcome));
    }
    call.slot->cv.notify_all();
    return;
  }
  if (call.ctx) call.ctx->RemoveOnCancel(call.cancel_sub);
  if (call.deadline) timer_.Cancel(*call.deadline);
  if (!call.stream_id.empty()) unregisterStream(call.stream_id);
  CallDone done = std::move(call.done);
  call = PendingCall{};  // what the call held goes before its callback runs
  done(std::move(outcome));
}

namespace {

// What a call returns for its reply: an ERROR with an error object is an error carrying the reply.
Result<Envelope> ReplyOutcome(Envelope reply) {
  if (reply.Kind == kKindError && reply.Error) {
    std::string text = reply.Error->Code + ": " + reply.Error->Message;
    return Error::WithDetail(std::move(text), std::make_shared<RemoteError>(std::move(reply)));
  }
  return reply;
}

}  // namespace

Result<Envelope> Conn::CallStream(const ContextPtr& ctx, std::string method,
                                  std::optional<Payload> params, std::chrono::nanoseconds timeout,
                                  EventCallback on_event) {
  auto slot = std::make_shared<ReplySlot>();
  PendingCall call;
  call.slot = slot;
  const bool streams = static_cast<bool>(on_event);
  auto req = registerCall(std::move(method), std::move(params), call, std::move(on_event));
  if (!req) return req.error();
  const std::string id = req->ID;

  // The clock starts before the request is written.
  ContextPtr wait_ctx = ctx ? ctx : Context::Background();
  CancelFunc release;
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto [c, cancel] = Context::WithTimeout(wait_ctx, timeout);
    wait_ctx = std::move(c);
    release = std::move(cancel);
  }
  auto leave = [&](Result<Envelope> result) {
    if (streams) unregisterStream(id);
    if (release) release();
    return result;
  };

  if (auto sent = Send(*req); !sent) {
    if (auto p = takePending(id)) finish(*p, sent.error());
    return leave(sent.error());
  }

  std::optional<Result<Envelope>> item;
  std::optional<Error> ended;
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    ended = wait_ctx->WaitUntil(slot, lock, [&] { return slot->item.has_value(); });
    if (!ended) item = std::move(slot->item);
  }
  if (item) return leave(std::move(*item));
  if (auto p = takePending(id)) finish(*p, *ended);
  // Withdraw the call; the peer may already be gone, so a failed CANCEL changes nothing.
  (void)Send(NewCancel(id));
  return leave(*ended);
}

void Conn::CallAsync(const ContextPtr& ctx, std::string method, std::optional<Payload> params,
                     std::chrono::nanoseconds timeout, CallDone done,
                     EventCallback on_event) {
  const ContextPtr call_ctx = ctx ? ctx : Context::Background();
  // The clock starts before the request is written, as Call's does.
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero()) deadline = DeadlineAfter(timeout);
  if (auto own = call_ctx->Deadline(); own && (!deadline || *own < *deadline)) deadline = own;

  PendingCall call;
  call.done = std::move(done);
  call.ctx = call_ctx;
  auto req = registerCall(std::move(method), std::move(params), call, std::move(on_event));
  if (!req) {
    call.done(req.error());
    return;
  }
  if (!watchCall(req->ID, call_ctx, deadline)) return;
  if (auto err = call_ctx->Err()) {
    // Nothing was written: no CANCEL is owed.
    if (auto p = takePending(req->ID)) finish(*p, *err);
    forgetWithdrawal(req->ID);
    return;
  }
  sendCall(*req);
}

bool Conn::watchCall(const std::string& id, const ContextPtr& ctx,
                     std::optional<Clock::time_point> deadline) {
  // Registered once the call is in the table, so that whatever ends it finds it there.
  const std::weak_ptr<Conn> weak = weak_from_this();
  const uint64_t sub = ctx->OnCancel([weak, id, ctx_weak = std::weak_ptr<const Context>(ctx)] {
    auto self = weak.lock();
    if (!self) return;
    auto c = ctx_weak.lock();
    self->withdraw(id, c && c->Err() ? *c->Err() : ErrCanceled());
  });
  std::optional<Timer::Entry> timer;
  if (deadline) {
    timer = timer_.At(*deadline, [weak, id] {
      if (auto self = weak.lock()) self->withdraw(id, ErrDeadlineExceeded());
    });
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second.cancel_sub = sub;
      it->second.deadline = timer;
      return true;
    }
  }
  // Ended meanwhile (the connection closed, or the call was withdrawn before anything was
  // written): its callback has run, without the registrations made since.
  ctx->RemoveOnCancel(sub);
  if (timer) timer_.Cancel(*timer);
  forgetWithdrawal(id);
  return false;
}

void Conn::sendCall(const Envelope& req) {
  const auto sent = Send(req);
  bool withdrawn = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = pending_.find(req.ID); it != pending_.end()) {
      it->second.sent = true;
    } else {
      // Gone from the table: either withdrawn (a CANCEL is owed) or already answered, when the
      // reply beat us here (nothing to withdraw; a CANCEL now would name a finished call).
      withdrawn = withdrawn_unsent_.erase(req.ID) != 0;
    }
  }
  if (!sent) {
    if (auto p = takePending(req.ID)) finish(*p, sent.error());
    return;
  }
  // Withdrawn while the request was being written: the CANCEL could not go before it.
  if (withdrawn) (void)Send(NewCancel(req.ID));
}

void Conn::forgetWithdrawal(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  withdrawn_unsent_.erase(id);
}

void Conn::withdraw(const std::string& id, const Error& why) {
  std::optional<PendingCall> call;
  bool sent = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    call.emplace(std::move(it->second));
    pending_.erase(it);
    sent = call->sent;
    // CallAsync is still writing the request: the CANCEL is its to send, once the request is out.
    if (!sent) withdrawn_unsent_.insert(id);
  }
  callWaiting(-1);
  // The caller hears first: the CANCEL may wait for a peer that stopped reading (which is when
  // time limits fire), and the call's end must not wait with it.
  finish(*call, why);
  // The peer may be gone already; a CANCEL that cannot be written changes nothing.
  if (sent) (void)Send(NewCancel(id));
}

void Conn::unregisterStream(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  streaming_.erase(id);
}

void Conn::deliver(Envelope e, IntakeLease lease) {
  if (e.Kind == kKindResponse || e.Kind == kKindError) {
    // Nobody waits when the call has timed out, was cancelled, was answered already, or was never
    // made: the reply is dropped.
    if (auto call = takePending(e.ID)) {
      // A reply too costly to read was not decoded: its call ends with the reason instead.
      if (const auto& refused = lease.refused()) {
        finish(*call, *refused);
      } else {
        finish(*call, ReplyOutcome(std::move(e)));
      }
    }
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
    if (on_incoming_) on_incoming_(std::move(e), std::move(lease));
  }
  // Any other kind, an empty one included, is dropped; a lease the handler did not keep is
  // released here.
}

void Conn::ReadLoop(const ContextPtr& ctx) {
  const ContextPtr loop_ctx = ctx ? ctx : Context::Background();
  auto stop = [this](const Error& err) {
    if (!err.Is(ErrEOF())) log_.Debug("conn.read_error", {{"err", err}});
  };
  for (;;) {
    // The header first: what the frame will cost is known before its body is taken in, and while
    // it cannot be afforded the body stays in the stream.
    auto n = reader_.ReadHeader();
    if (!n) {
      stop(n.error());
      break;
    }
    IntakeLease lease = admit(loop_ctx, *n);
    auto text = reader_.ReadBodyText(*n);
    if (!text) {
      stop(text.error());
      break;
    }
    auto env = decode(std::move(*text), lease);
    if (!env) {
      stop(env.error());
      break;
    }
    observe(EnvelopeDirection::kIn, *env);
    deliver(std::move(*env), std::move(lease));
  }
  failPending();
}

void Conn::failPending() {
  {
    std::lock_guard<std::mutex> g(close_mu_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  std::vector<PendingCall> calls;
  {
    std::lock_guard<std::mutex> g(mu_);
    calls.reserve(pending_.size());
    for (auto& [id, call] : pending_) calls.push_back(std::move(call));
    // Stream callbacks stay: the waiting calls remove them as they return.
    pending_.clear();
  }
  for (auto& call : calls) {
    callWaiting(-1);
    finish(call, ErrConnClosed());
  }
}

Result<void> Conn::Close() {
  failPending();
  return stream_->Close();
}

Conn::~Conn() {
  // Only asynchronous calls can be pending here (a waiting caller holds the Conn): each still has
  // its end owed.
  failPending();
}

}  // namespace ovrin::pluginbus
