// The generic tool handler and result shaping.
#include "plotra/dispatch.h"

#include <memory>
#include <utility>

#include "plotra/coerce.h"
#include "plotra/config.h"
#include "pluginsdk/params.h"

namespace ovrin::plotra {

using pluginsdk::ToolOutcome;
using pluginsdk::ToolResult;

namespace {

// The `data` of a successful call, {"method": ..., "result": ...}, written from the answer as it
// was parsed.
class MethodResult final : public json::Encoder {
 public:
  MethodResult(std::shared_ptr<const std::string> method,
               std::shared_ptr<const json::Document> result)
      : method_(std::move(method)), result_(std::move(result)) {}
  void Encode(json::Writer& w) const override {
    w.BeginObject();
    w.Key("method");
    w.String(*method_);
    w.Key("result");
    result_->Encode(w);
    w.EndObject();
  }

 private:
  const std::shared_ptr<const std::string> method_;
  const std::shared_ptr<const json::Document> result_;
};

// The `data` of a refused call, {"response": ..., "status_code": ...}; the service's answer is
// written as it was parsed. Holds the error, which owns the detail.
class ServiceRefusal final : public json::Encoder {
 public:
  explicit ServiceRefusal(Error err) : err_(std::move(err)) {}
  void Encode(json::Writer& w) const override {
    const AgentSDKError* sdk = err_.detail<AgentSDKError>();
    w.BeginObject();
    w.Key("response");
    sdk->Response.Encode(w);
    w.Key("status_code");
    w.Int(sdk->StatusCode);
    w.EndObject();
  }

 private:
  const Error err_;
};

}  // namespace

std::string methodName(std::string_view name) {
  constexpr std::string_view kPrefix = "plotra_";
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  return std::string(name);
}

std::string formatOutput(const json::Value& value) {
  if (value.is_null()) return "调用成功。";
  auto text = json::MarshalIndent(value);
  if (!text) return genericText(value);
  return std::move(*text);
}

ToolResult sdkErrorResult(const std::optional<Error>& err) {
  ToolResult r;
  r.Success = false;
  if (!err) {
    r.Error = "unknown error";
    return r;
  }
  // Only the error's own detail counts: a wrapper has its own text, and showing the inner
  // status beside the outer text would pair a message with a status that does not belong to it.
  if (const auto* sdk = err->detail<AgentSDKError>()) {
    r.Error = sdk->Message;
    r.DataJSON = std::make_shared<const ServiceRefusal>(*err);
    return r;
  }
  r.Error = err->message();
  return r;
}

pluginsdk::ToolHandler sdkToolHandler(toolSpec row, const pluginsdk::BasePlugin& plugin,
                                      std::shared_ptr<AnswerCosts> costs) {
  // The registry hands out a copy of the handler for every call; behind a shared pointer the row
  // (its parameter records and invoke) is shared by those copies instead of copied each time.
  // The method name is derived once: it is the same on every call.
  auto spec = std::make_shared<const toolSpec>(std::move(row));
  auto method = std::make_shared<const std::string>(methodName(spec->Name));
  return [spec = std::move(spec), method = std::move(method), costs = std::move(costs), &plugin](
             const ContextPtr& ctx, json::Object&& args) -> ToolOutcome {
    // Coercion comes before the configuration is read, so a malformed call is refused the same
    // way whether or not a token is configured. The arguments move into the payload: a call of
    // millions of values holds them once, from the request frame to the service request.
    auto payload = coercePayload(std::move(args), spec->Parameters);
    if (!payload) return {pluginsdk::ErrorResult(payload.error().message()), std::nullopt};
    // Freed in place when the call ends: an ordinary destructor would first copy the elements of
    // each large container aside.
    struct Disposal {
      json::Object& members;
      ~Disposal() { pluginsdk::disposeValue(members); }
    } const disposal{*payload};

    const json::Object config = plugin.Config();
    auto client = NewAgentClient(normalizeConfig(&config), Admission{costs, spec->Name, ctx});
    if (!client) return {pluginsdk::ErrorResult(client.error().message()), std::nullopt};

    auto value = spec->Invoke(*client, *payload);
    if (!value) return {sdkErrorResult(value.error()), std::nullopt};

    if (value->is_null()) {
      json::Object data;
      data.emplace("method", *method);
      data.emplace("result", nullptr);
      return {pluginsdk::DataResult(formatOutput(nullptr), std::move(data)), std::nullopt};
    }
    // The output text and the data are both written from the answer as it was parsed, straight
    // into the reply frame: the answer is held once, never as a tree, and its text never on its
    // own. The bytes are those of formatOutput and of the value itself.
    auto answer = std::make_shared<const json::Document>(std::move(*value));
    pluginsdk::ToolResult result;
    result.Success = true;
    result.OutputJSON = answer;
    result.DataJSON = std::make_shared<const MethodResult>(method, answer);
    return {std::move(result), std::nullopt};
  };
}

}  // namespace ovrin::plotra
