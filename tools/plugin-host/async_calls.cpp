#include "plugin-host/async_calls.h"

namespace ovrin::tools {

using pluginbus::Envelope;

std::shared_ptr<AsyncCalls> AsyncCalls::New(std::shared_ptr<pluginbus::Conn> conn) {
  std::shared_ptr<AsyncCalls> calls(new AsyncCalls(std::move(conn)));
  // The timer holds no reference of its own: Stop joins it, and the destructor calls Stop, so it
  // never outlives the object (and never drops the last reference on its own thread).
  AsyncCalls* raw = calls.get();
  calls->timer_ = std::thread([raw] { raw->TimerLoop(); });
  return calls;
}

AsyncCalls::AsyncCalls(std::shared_ptr<pluginbus::Conn> conn) : conn_(std::move(conn)) {}

AsyncCalls::~AsyncCalls() { Stop(); }

void AsyncCalls::Start(const ContextPtr& ctx, std::string method, pluginbus::Payload params,
                       std::chrono::milliseconds timeout, Done done) {
  Envelope req = pluginbus::NewRequest(std::move(method), std::move(params));
  const std::string id = req.ID;
  // The clock starts before the request is written, as Conn::Call's does.
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::milliseconds::zero()) deadline = DeadlineAfter(timeout);
  if (auto own = ctx->Deadline(); own && (!deadline || *own < *deadline)) deadline = own;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || conn_->closed()) {
      lock.unlock();
      done(pluginbus::ErrConnClosed());
      return;
    }
    Pending p{std::move(done), ctx, 0, false, std::nullopt};
    if (deadline) {
      p.deadline = deadlines_.emplace(*deadline, id);
      // Only a deadline before the one the timer sleeps until needs it awake: calls one after
      // the other would otherwise wake it once each, for nothing.
      if (!timer_wakes_at_ || *deadline < *timer_wakes_at_) timer_cv_.notify_all();
    }
    pending_.emplace(id, std::move(p));
  }

  // Registered once the call is in the table, so that a cancellation finds it.
  std::weak_ptr<AsyncCalls> weak = weak_from_this();
  const uint64_t sub = ctx->OnCancel([weak, id, ctx_weak = std::weak_ptr<Context>(ctx)] {
    auto self = weak.lock();
    if (!self) return;
    auto c = ctx_weak.lock();
    self->Withdraw(id, c && c->Err() ? *c->Err() : ErrCanceled());
  });
  bool registered = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second.cancel_sub = sub;
      registered = true;
    }
  }
  // Withdrawn before anything was written (the context had ended already, or the connection
  // closed meanwhile): no CANCEL is owed.
  auto forget_withdrawal = [&] {
    std::lock_guard<std::mutex> g(mu_);
    withdrawn_unsent_.erase(id);
  };
  if (!registered) {
    ctx->RemoveOnCancel(sub);
    forget_withdrawal();
    return;
  }
  if (auto err = ctx->Err()) {
    if (auto p = Take(id)) Finish(*p, *err);
    forget_withdrawal();
    return;
  }

  const auto sent = conn_->Send(req);
  bool withdrawn = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second.sent = true;
    } else {
      // Gone from the table: either withdrawn (a CANCEL is owed) or already answered, when the
      // reply beat us here (nothing to withdraw; a CANCEL now would name a finished call).
      withdrawn = withdrawn_unsent_.erase(id) != 0;
    }
  }
  if (!sent) {
    if (auto p = Take(id)) Finish(*p, sent.error());
    return;
  }
  // Cancelled while the request was being written: the CANCEL could not go before it.
  if (withdrawn) (void)conn_->Send(pluginbus::NewCancel(id));
}

std::optional<AsyncCalls::Pending> AsyncCalls::Take(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  return TakeLocked(id);
}

std::optional<AsyncCalls::Pending> AsyncCalls::TakeLocked(const std::string& id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (p.deadline) deadlines_.erase(*p.deadline);
  return p;
}

void AsyncCalls::Finish(Pending& p, Result<Envelope> outcome) {
  p.ctx->RemoveOnCancel(p.cancel_sub);
  Done done = std::move(p.done);
  p = Pending{};  // the context goes before the callback runs
  done(std::move(outcome));
}

void AsyncCalls::Withdraw(const std::string& id, const Error& why) {
  std::optional<Pending> p;
  {
    std::lock_guard<std::mutex> g(mu_);
    p = TakeLocked(id);
    if (!p) return;
    // Start is still writing the request: the CANCEL is its to send, once the request is out.
    if (!p->sent) withdrawn_unsent_.insert(id);
  }
  // The plugin may be gone already; a CANCEL that cannot be written changes nothing.
  if (p->sent) (void)conn_->Send(pluginbus::NewCancel(id));
  Finish(*p, why);
}

void AsyncCalls::OnEnvelope(pluginbus::EnvelopeDirection dir, const Envelope& e) {
  if (dir != pluginbus::EnvelopeDirection::kIn) return;
  if (e.Kind != pluginbus::kKindResponse && e.Kind != pluginbus::kKindError) return;
  auto p = Take(e.ID);
  if (!p) return;  // a Call's reply, or one that came too late
  if (e.Kind == pluginbus::kKindError && e.Error) {
    Finish(*p, Error::WithDetail(e.Error->Code + ": " + e.Error->Message,
                                 std::make_shared<pluginbus::RemoteError>(e)));
    return;
  }
  Finish(*p, e);
}

void AsyncCalls::FailAll() {
  std::unordered_map<std::string, Pending> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    left.swap(pending_);
    deadlines_.clear();
    withdrawn_unsent_.clear();  // no CANCEL can be written any more
    timer_cv_.notify_all();
  }
  for (auto& [id, p] : left) {
    p.deadline.reset();
    Finish(p, pluginbus::ErrConnClosed());
  }
}

void AsyncCalls::Stop() {
  FailAll();
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    timer_cv_.notify_all();
  }
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

void AsyncCalls::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      // Nothing to time: Start wakes us for the first deadline, Stop for the end.
      timer_wakes_at_.reset();
      timer_cv_.wait(lock);
      continue;
    }
    const auto [when, id] = *deadlines_.begin();
    if (Clock::now() < when) {
      // A call that ends before its deadline leaves us asleep until then; waking once for it is
      // cheaper than waking for every call that starts.
      timer_wakes_at_ = when;
      timer_cv_.wait_until(lock, when);
      continue;
    }
    const std::string expired = id;
    if (pending_.count(expired) == 0) {
      deadlines_.erase(deadlines_.begin());  // cannot happen: both are changed together
      continue;
    }
    lock.unlock();
    Withdraw(expired, ErrDeadlineExceeded());
    lock.lock();
  }
}

}  // namespace ovrin::tools
