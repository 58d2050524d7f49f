// The payload records of the host's requests and of the answers to the SDK's own calls, and
// decodePayload, which reads them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "pluginbus/envelope.h"
#include "pluginsdk/records.h"

namespace ovrin::pluginsdk {

struct LoadParams {
  json::Object config;
};

struct ConfigUpdateParams {
  json::Object new_config;
};

struct ToolExecuteParams {
  std::string name;
  json::Object args;
};

struct HookExecuteParams {
  std::string id;
  HookEvent event;
};

struct TransmissionSendParams {
  TransmissionTarget target;
  UnifiedMessage message;
};

struct EventDeliverParams {
  std::string subscription_id;
  RuntimeEvent event;
};

struct ConfigUpdateReply {
  bool accepted = false;
  std::optional<json::Object> config;  // absent or null: none; {} is present
};

// The result of a successful "lifecycle.load": members for the contracts the plugin offers.
struct LoadReply {
  std::optional<std::vector<ToolDef>> tools;
  std::optional<std::vector<HookDefinition>> hooks;
  std::optional<std::string> platform_name;
};

// What a request handler answers with; it is written into the reply envelope only when the reply
// is sent, so that an answer that cannot be written can still be answered otherwise.
struct ReplyBody : std::variant<json::Value, ToolResult, HookDecision, SendResult, LoadReply> {
  using variant::variant;
};

Result<void> Read(const json::Value& v, LoadParams& out);
Result<void> Read(const json::Value& v, ConfigUpdateParams& out);
Result<void> Read(const json::Value& v, ToolExecuteParams& out);
Result<void> Read(const json::Value& v, HookExecuteParams& out);
Result<void> Read(const json::Value& v, TransmissionSendParams& out);
Result<void> Read(const json::Value& v, EventDeliverParams& out);
Result<void> Read(const json::Value& v, ConfigUpdateReply& out);
Result<void> Read(const json::Value& v, pluginbus::HelloResponse& out);

// Decodes a host payload into a record: an absent value leaves the record empty; otherwise the
// record's reader applies (a wrong JSON type is an error).
template <class T>
Result<T> decodePayload(const std::optional<pluginbus::Payload>& payload) {
  T record{};
  if (!payload) return record;
  auto value = pluginbus::PayloadValue(*payload);
  if (!value) return value.error();
  if (auto r = Read(*value, record); !r) return r.error();
  return record;
}

}  // namespace ovrin::pluginsdk
