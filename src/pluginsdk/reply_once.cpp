#include "pluginsdk/reply_once.h"

#include <exception>

#include "pluginsdk/base.h"

namespace ovrin::pluginsdk {
namespace {

void WriteBody(json::Writer& w, const ReplyBody& body) {
  std::visit(
      [&](const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, json::Value>) {
          w.Value(b);
        } else {
          Write(w, b);
        }
      },
      static_cast<const ReplyBody::variant&>(body));
}

// A reply body that writes itself into the frame when the reply is sent, so that a large tool
// result goes from its encoders straight into the frame's pieces. The frame writer encodes the
// whole frame before it writes a byte, so a body that cannot be written (an encoding error, a
// frame beyond the limit) fails the send, not the request, and Send answers in its place.
class BodyEncoder final : public json::Encoder {
 public:
  explicit BodyEncoder(ReplyBody body) : body_(std::move(body)) {}
  void Encode(json::Writer& w) const override { WriteBody(w, body_); }

 private:
  const ReplyBody body_;
};

}  // namespace

Result<ReplyBody> FailureBody(const std::string& method, const Error& why) {
  if (method == pluginbus::kMethodToolExecute) return ReplyBody(ErrorResult(why.message()));
  if (method == pluginbus::kMethodTransmissionSend) {
    return ReplyBody(SendResult{false, std::nullopt, why.message()});
  }
  return why;
}

ReplyOnce::ReplyOnce(std::shared_ptr<pluginbus::Conn> conn, std::string id, std::string method,
                     Logger log)
    : conn_(std::move(conn)),
      id_(std::move(id)),
      method_(std::move(method)),
      log_(std::move(log)) {}

ReplyOnce::~ReplyOnce() {
  if (!sent_) Send(Error("internal error: the request ended without an answer"));
}

void ReplyOnce::Send(Result<ReplyBody> outcome) noexcept {
  if (sent_) {
    log_.Warn("pluginsdk.second_answer_dropped", {{"id", id_}, {"method", method_}});
    return;
  }
  sent_ = true;
  if (!conn_) {
    log_.Warn("pluginsdk.answer_undeliverable",
              {{"id", id_}, {"method", method_}, {"err", pluginbus::ErrConnClosed()}});
    return;
  }
  std::optional<Error> failed = trySend(std::move(outcome));
  if (!failed) return;
  // The answer cannot be written as it stands. The host still gets exactly one answer under this
  // id, saying why; it is small and holds no encoder of the plugin's, so it goes out unless the
  // stream itself has failed.
  if (auto again = trySend(FailureBody(method_, *failed))) {
    log_.Warn("pluginsdk.answer_undeliverable",
              {{"id", id_}, {"method", method_}, {"err", *again}, {"cause", *failed}});
  }
}

std::optional<Error> ReplyOnce::trySend(Result<ReplyBody> outcome) noexcept {
  // The plugin's encoders run inside the frame writer (a large result writes itself into the
  // frame), so a throw may come from there as well as from running out of memory.
  try {
    const pluginbus::Envelope reply =
        outcome ? pluginbus::NewResponse(
                      id_, pluginbus::EncodedJSON{
                               std::make_shared<const BodyEncoder>(std::move(*outcome))})
                : pluginbus::NewErrorReply(id_, "INTERNAL", outcome.error().message());
    auto sent = conn_->Post(reply);
    if (sent) return std::nullopt;
    return sent.error();
  } catch (const std::exception& ex) {
    return Error(std::string("internal error: ") + ex.what());
  } catch (...) {
    return Error("internal error");
  }
}

}  // namespace ovrin::pluginsdk
