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

// Each record is described once, by a member table that both writes and reads it (as in
// records.h); the readers of the bus's own records (pluginbus::Read) follow the same rules.
void Write(json::Writer& w, const LoadParams& r);
void Write(json::Writer& w, const ConfigUpdateParams& r);
void Write(json::Writer& w, const ToolExecuteParams& r);
void Write(json::Writer& w, const HookExecuteParams& r);
void Write(json::Writer& w, const TransmissionSendParams& r);
void Write(json::Writer& w, const EventDeliverParams& r);
void Write(json::Writer& w, const ConfigUpdateReply& r);
// A free-form object on the wire: its members in ascending order of their names.
void Write(json::Writer& w, const LoadReply& r);

Result<void> Read(const json::Value& v, LoadParams& out);
Result<void> Read(const json::Value& v, ConfigUpdateParams& out);
Result<void> Read(const json::Value& v, ToolExecuteParams& out);
Result<void> Read(const json::Value& v, HookExecuteParams& out);
Result<void> Read(const json::Value& v, TransmissionSendParams& out);
Result<void> Read(const json::Value& v, EventDeliverParams& out);
Result<void> Read(const json::Value& v, ConfigUpdateReply& out);
Result<void> Read(const json::Value& v, LoadReply& out);

// The readers of the records whose free-form object (`config`, `new_config`, `args`) may be most
// of a frame: they take the object over from `v` instead of copying it. Same results and errors
// as the readers above; `v` is left with that member emptied.
Result<void> Read(json::Value&& v, LoadParams& out);
Result<void> Read(json::Value&& v, ConfigUpdateParams& out);
Result<void> Read(json::Value&& v, ToolExecuteParams& out);

// Frees a generic value (leaving null) or an object's members (leaving it empty) in place, inner
// containers first. Destroying a value the ordinary way first moves all the elements of each
// container into a list of their own (so that deep values are not freed by recursion): for a
// request holding millions of small values that is a second copy of them, for a moment, exactly
// when the request ends. Here no container is ever copied, and the only extra memory is one entry
// per level of nesting.
void disposeValue(json::Value& v);
void disposeValue(json::Object& members);

// The generic value of a payload, taken over from it (a RawJSON is parsed).
Result<json::Value> TakePayloadValue(pluginbus::Payload&& payload);

// Decodes a host payload into a record: an absent value leaves the record empty; otherwise the
// record's reader applies (a wrong JSON type is an error).
template <class T>
Result<T> decodePayload(const std::optional<pluginbus::Payload>& payload) {
  T record{};
  if (!payload) return record;
  ASSIGN_OR_RETURN(auto value, pluginbus::PayloadValue(*payload));
  RETURN_IF_ERROR(Read(value, record));
  return record;
}

// As above, consuming the payload: its values move into the record rather than being copied, so
// that a request's arguments are held once however large they are, and `payload` is left empty.
template <class T>
Result<T> decodePayload(std::optional<pluginbus::Payload>&& payload) {
  T record{};
  if (!payload) return record;
  auto value = TakePayloadValue(std::move(*payload));
  payload.reset();
  if (!value) return value.error();
  auto read = Read(std::move(*value), record);
  disposeValue(*value);  // what the record did not take over (all of it when reading failed)
  if (!read) return read.error();
  return record;
}

}  // namespace ovrin::pluginsdk
