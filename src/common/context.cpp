#include "common/context.h"

#include <vector>

namespace ovrin {

const Error& ErrCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // Detach from the parent so that a long-lived parent does not collect dead callbacks.
  if (parent_ && parent_subscription_ != 0) parent_->RemoveOnCancel(parent_subscription_);
}

ContextPtr Context::Background() {
  // Never destroyed: threads that outlive main may still derive from it.
  static const ContextPtr* root = new ContextPtr(new Context(nullptr, std::nullopt));
  return *root;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
  return Derive(parent, deadline);
}

// make_shared needs a constructor it can call.
struct Context::Shared : Context {
  Shared(ContextPtr parent, std::optional<Clock::time_point> deadline)
      : Context(std::move(parent), deadline) {}
};

std::pair<ContextPtr, CancelFunc> Context::Derive(const ContextPtr& parent,
                                                  std::optional<Clock::time_point> deadline) {
  ContextPtr base = parent ? parent : Background();
  std::optional<Clock::time_point> effective = deadline;
  if (auto pd = base->Deadline(); pd && (!effective || *pd < *effective)) effective = pd;

  // Several contexts are made for every call a program serves: one allocation each, not two.
  ContextPtr child = std::make_shared<Shared>(base, effective);
  // Background is never cancelled: a context made from it needs no callback there (building one
  // only to have it refused would cost an allocation).
  if (base->parent_) {
    std::weak_ptr<Context> weak = child;
    // The callback runs inside the parent's Cancel, so the raw parent pointer is live there.
    Context* raw_parent = base.get();
    const uint64_t sub = base->OnCancel([weak, raw_parent] {
      if (auto c = weak.lock()) {
        if (auto err = raw_parent->Err()) c->Cancel(*err);
      }
    });
    child->parent_subscription_ = sub;
    // Nothing registered: the parent has already been cancelled, and the child starts out ended
    // with the same error.
    if (sub == 0) {
      if (auto err = base->Err()) child->Cancel(*err);
    }
  }
  std::weak_ptr<Context> cancel_target = child;
  CancelFunc cancel = [cancel_target] {
    if (auto c = cancel_target.lock()) c->Cancel(ErrCanceled());
  };
  return {std::move(child), std::move(cancel)};
}

ContextPtr Context::WithValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value) {
  // Cancelled only through the parent: the cancel function is not handed out.
  ContextPtr child = Derive(parent, std::nullopt).first;
  child->value_key_ = key;
  child->value_ = std::move(value);
  return child;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->value_key_ == key && key != nullptr) return c->value_;
  }
  return nullptr;
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> g(mu_);
  if (err_) return err_;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return std::nullopt;
}

void Context::Cancel(const Error& why) {
  std::vector<std::function<void()>> fire;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (err_) return;
    // A context whose deadline has already passed keeps reporting the deadline.
    err_ = (deadline_ && Clock::now() >= *deadline_) ? ErrDeadlineExceeded() : why;
    fire.reserve(on_cancel_.size());
    for (auto& [id, fn] : on_cancel_) fire.push_back(std::move(fn));
    on_cancel_.clear();
  }
  for (auto& fn : fire) fn();
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  // Background is never cancelled: keep nothing.
  if (!parent_) return 0;
  std::lock_guard<std::mutex> g(mu_);
  if (err_) return 0;
  const uint64_t id = next_id_++;
  on_cancel_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  on_cancel_.erase(id);
}

}  // namespace ovrin
