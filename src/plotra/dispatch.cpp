// The generic tool handler and result shaping.
#include "plotra/dispatch.h"

#include <memory>
#include <utility>

#include "plotra/coerce.h"
#include "plotra/config.h"

namespace ovrin::plotra {

using pluginsdk::ToolOutcome;
using pluginsdk::ToolResult;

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
    r.Data.emplace("status_code", json::Value(sdk->StatusCode));
    r.Data.emplace("response", sdk->Response);
    return r;
  }
  r.Error = err->message();
  return r;
}

pluginsdk::ToolHandler sdkToolHandler(toolSpec row, const pluginsdk::BasePlugin& plugin) {
  // The registry hands out a copy of the handler for every call; behind a shared pointer the row
  // (its parameter records and invoke) is shared by those copies instead of copied each time.
  // The method name is derived once: it is the same on every call.
  auto spec = std::make_shared<const toolSpec>(std::move(row));
  auto method = std::make_shared<const std::string>(methodName(spec->Name));
  return [spec = std::move(spec), method = std::move(method), &plugin](
             const ContextPtr&, const json::Object& args) -> ToolOutcome {
    // Coercion comes before the configuration is read, so a malformed call is refused the same
    // way whether or not a token is configured.
    auto payload = coercePayload(&args, spec->Parameters);
    if (!payload) return {pluginsdk::ErrorResult(payload.error().message()), std::nullopt};

    const json::Object config = plugin.Config();
    auto client = NewAgentClient(normalizeConfig(&config));
    if (!client) return {pluginsdk::ErrorResult(client.error().message()), std::nullopt};

    auto value = spec->Invoke(*client, *payload);
    if (!value) return {sdkErrorResult(value.error()), std::nullopt};

    // The output is written from the value before the value itself moves into the data: a large
    // answer is then held twice (tree and text) but never copied as a tree.
    std::string output = formatOutput(*value);
    json::Object data;
    data.emplace("method", *method);
    data.emplace("result", std::move(*value));
    return {pluginsdk::DataResult(std::move(output), std::move(data)), std::nullopt};
  };
}

}  // namespace ovrin::plotra
