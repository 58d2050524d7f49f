/*
 * Runs the host side of a plugin connection over a byte stream. A Tap wraps the stream and keeps
 * every byte read from the plugin, so exact frames can be recovered later. A Conn over the Tap
 * calls Answer on its read-loop thread for each incoming request and passes every envelope, in
 * both directions, to Record. The responders, the envelope log and the loop-ended flag all share
 * mu_, and cv_ wakes the waits when the log grows or the loop ends.
 */
#include "fake_host.h"

#include "pluginbus/framing.h"

namespace ovrin::testing {

using pluginbus::Envelope;
using pluginbus::EnvelopeDirection;

// Passes everything through and keeps a copy of the bytes read.
class FakeHost::Tap : public ByteStream {
 public:
  explicit Tap(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  // Only successful reads are copied, and *r bytes of them; the lock is needed because Frames runs
  // on the test thread while this runs on the loop thread.
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (r.ok()) {
      std::lock_guard<std::mutex> g(mu_);
      bytes_.append(buf, *r);
    }
    return r;
  }
  Result<void> Write(const char* buf, size_t n) override { return inner_->Write(buf, n); }
  Result<void> Close() override { return inner_->Close(); }

  // Re-splits the whole captured byte history on each call and stops where FirstFrame yields no
  // frame.
  std::vector<std::string> Frames() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    std::string_view rest = bytes_;
    while (auto frame = pluginbus::FirstFrame(rest)) {
      out.emplace_back(frame->body);
      rest.remove_prefix(frame->size);
    }
    return out;
  }

 private:
  std::shared_ptr<ByteStream> inner_;
  mutable std::mutex mu_;
  std::string bytes_;
};

HostAnswer HostAnswer::Hello(json::Value caps_granted, std::string server_version) {
  return WithResult(json::Value{{"protocol_version", 1},
                                {"server_version", std::move(server_version)},
                                {"server_time", "2026-12-15T00:00:00Z"},
                                {"caps_granted", std::move(caps_granted)},
                                {"heartbeat_interval", 0},
                                {"max_frame_bytes", 16777216}});
}

FakeHost::FakeHost(std::shared_ptr<ByteStream> stream)
    : tap_(std::make_shared<Tap>(std::move(stream))) {
  // Grants exactly the caps_want value from the request, or an empty array when the params are
  // absent, unreadable, not an object or lack caps_want.
  responders_[pluginbus::kMethodSystemHello] = [](const Envelope& req) {
    json::Value granted = json::Value::array();
    if (req.Params) {
      auto params = pluginbus::PayloadValue(*req.Params);
      if (params.ok() && params->is_object() && params->contains("caps_want")) {
        granted = params->at("caps_want");
      }
    }
    return HostAnswer::Hello(std::move(granted));
  };
  for (const char* m : {pluginbus::kMethodToolRegister, pluginbus::kMethodToolUnregister,
                        pluginbus::kMethodHookRegister, pluginbus::kMethodHookUnregister,
                        pluginbus::kMethodPerceptionEmit}) {
    responders_[m] = [](const Envelope&) { return HostAnswer::WithResult(json::Value::object()); };
  }
  responders_[pluginbus::kMethodPluginConfigUpdate] = [](const Envelope&) {
    return HostAnswer::WithResult(json::Value{{"accepted", true}});
  };

  // The defaults above are installed before the Conn exists, so even the plugin's first request
  // finds a responder; envelopes of any kind other than a request are ignored here.
  conn_ = pluginbus::Conn::New("fake-host", tap_, [this](Envelope e) {
    if (e.Kind == pluginbus::kKindRequest) Answer(std::move(e));
  });
  conn_->SetObserver([this](EnvelopeDirection dir, const Envelope& e) { Record(dir, e); });
  // Once ReadLoop returns, loop_done_ is set under mu_ and waiters are woken; WaitPluginGone
  // watches this flag.
  loop_ = std::thread([this] {
    conn_->ReadLoop(Context::Background());
    std::lock_guard<std::mutex> g(mu_);
    loop_done_ = true;
    cv_.notify_all();
  });
}

FakeHost::~FakeHost() {
  // Closing comes first because the join waits for ReadLoop to return.
  Close();
  loop_.join();
}

void FakeHost::Close() { (void)conn_->Close(); }

void FakeHost::On(const std::string& method, Responder responder) {
  std::lock_guard<std::mutex> g(mu_);
  responders_[method] = std::move(responder);
}

void FakeHost::Record(EnvelopeDirection dir, const Envelope& e) {
  std::lock_guard<std::mutex> g(mu_);
  log_.push_back({dir, e});
  cv_.notify_all();
}

// The responder is copied under the lock and called outside it, so a responder may call On or Log,
// and the Send below may reach Record, without relocking mu_. An unscripted method gets a
// NOT_FOUND error reply.
void FakeHost::Answer(Envelope req) {
  Responder responder;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = responders_.find(req.Method); it != responders_.end()) responder = it->second;
  }
  HostAnswer answer = responder ? responder(req)
                                : HostAnswer::Fail("NOT_FOUND", "no such method: " + req.Method);
  Envelope reply;
  switch (answer.kind) {
    case HostAnswer::Kind::kSilence:
      // No reply is sent at all, so the plugin's call stays unanswered.
      return;
    case HostAnswer::Kind::kResult:
      reply = pluginbus::NewResponse(req.ID, std::move(answer.result));
      break;
    case HostAnswer::Kind::kNoResult:
      reply = pluginbus::NewResponse(req.ID, std::nullopt);
      break;
    case HostAnswer::Kind::kError:
      reply = pluginbus::NewErrorReply(req.ID, answer.code, answer.message);
      break;
  }
  (void)conn_->Send(reply);
}

Result<Envelope> FakeHost::Request(const std::string& method, std::optional<json::Value> params,
                                   std::chrono::milliseconds within) {
  std::optional<pluginbus::Payload> payload;
  if (params) payload = std::move(*params);
  auto reply = conn_->Call(Context::Background(), method, std::move(payload), within);
  if (!reply) {
    // An ERROR reply arrives as a RemoteError detail; returning its envelope turns it into a
    // value, leaving errors only for timeouts and transport failures.
    if (const auto* remote = reply.error().detail<pluginbus::RemoteError>()) return remote->reply;
  }
  return reply;
}

Result<void> FakeHost::Send(const Envelope& e) { return conn_->Send(e); }

std::vector<SeenEnvelope> FakeHost::Log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void FakeHost::ClearLog() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
  // Also releases the capacity, so long runs do not keep the memory of the old log.
  log_.shrink_to_fit();
}

std::vector<Envelope> FakeHost::PluginRequests(const std::string& method) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Envelope> out;
  for (const auto& s : log_) {
    if (s.dir == EnvelopeDirection::kIn && s.env.Kind == pluginbus::kKindRequest &&
        (method.empty() || s.env.Method == method)) {
      out.push_back(s.env);
    }
  }
  return out;
}

std::optional<std::string> FakeHost::RawFrame(const std::string& id, const std::string& kind) const {
  // The frames are the plugin's bytes as read; the first frame whose id and kind both match wins.
  for (auto& body : tap_->Frames()) {
    auto v = json::Parse(body);
    if (v.ok() && v->is_object() && v->value("id", "") == id && v->value("kind", "") == kind) {
      return body;
    }
  }
  return std::nullopt;
}

std::optional<Envelope> FakeHost::WaitForRequest(const std::string& method, size_t nth,
                                                 std::chrono::milliseconds within) {
  // count lives across predicate calls. Because WaitForIncoming tests each log entry only once, it
  // counts matching requests. With nth = 1, the first match sees 0 and fails, and the second sees
  // 1 and is returned.
  size_t count = 0;
  return WaitForIncoming(
      [&](const Envelope& e) {
        return e.Kind == pluginbus::kKindRequest && e.Method == method && count++ == nth;
      },
      within);
}

// Scanning starts at the log's beginning, so envelopes that arrived before the call count too.
// checked keeps its place across wakeups, so each entry is tested once. pred runs while mu_ is
// held and must not call back into this host.
std::optional<Envelope> FakeHost::WaitForIncoming(std::function<bool(const Envelope&)> pred,
                                                  std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = 0;
  std::optional<Envelope> found;
  cv_.wait_for(lock, within, [&] {
    for (; checked < log_.size(); ++checked) {
      const auto& s = log_[checked];
      if (s.dir == EnvelopeDirection::kIn && pred(s.env)) {
        found = s.env;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeHost::WaitPluginGone(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, within, [&] { return loop_done_; });
}

json::Value ToolCall(const std::string& name, json::Value args) {
  return json::Value{{"name", name}, {"args", std::move(args)}};
}

}  // namespace ovrin::testing
