#include "pluginsdk/params.h"

namespace ovrin::pluginsdk {
namespace {


// A nested record member: absent or null leaves it empty.
template <class T>
Result<void> ReadMember(const json::Value& v, std::string_view name, T& out) {
  const json::Value* m = json::FindMember(v, name);
  if (m == nullptr) return Ok();
  return Read(*m, out);
}

}  // namespace

Result<void> Read(const json::Value& v, LoadParams& out) {
  if (auto done = RecordStart(v, "loadParams")) return *done;
  return json::DecodeObject(v, "config", out.config);
}

Result<void> Read(const json::Value& v, ConfigUpdateParams& out) {
  if (auto done = RecordStart(v, "configUpdateParams")) return *done;
  return json::DecodeObject(v, "new_config", out.new_config);
}

Result<void> Read(const json::Value& v, ToolExecuteParams& out) {
  if (auto done = RecordStart(v, "toolExecuteParams")) return *done;
  if (auto r = json::DecodeString(v, "name", out.name); !r) return r;
  return json::DecodeObject(v, "args", out.args);
}

Result<void> Read(const json::Value& v, HookExecuteParams& out) {
  if (auto done = RecordStart(v, "hookExecuteParams")) return *done;
  if (auto r = json::DecodeString(v, "id", out.id); !r) return r;
  return ReadMember(v, "event", out.event);
}

Result<void> Read(const json::Value& v, TransmissionSendParams& out) {
  if (auto done = RecordStart(v, "transmissionSendParams")) return *done;
  if (auto r = ReadMember(v, "target", out.target); !r) return r;
  return ReadMember(v, "message", out.message);
}

Result<void> Read(const json::Value& v, EventDeliverParams& out) {
  if (auto done = RecordStart(v, "eventDeliverParams")) return *done;
  if (auto r = json::DecodeString(v, "subscription_id", out.subscription_id); !r) return r;
  return ReadMember(v, "event", out.event);
}

Result<void> Read(const json::Value& v, ConfigUpdateReply& out) {
  if (auto done = RecordStart(v, "configUpdateReply")) return *done;
  if (auto r = json::DecodeBool(v, "accepted", out.accepted); !r) return r;
  const json::Value* c = json::FindMember(v, "config");
  if (c == nullptr || c->is_null()) return Ok();
  json::Object config;
  if (auto r = json::DecodeObject(v, "config", config); !r) return r;
  out.config = std::move(config);
  return Ok();
}

Result<void> Read(const json::Value& v, pluginbus::HelloResponse& out) {
  auto decoded = pluginbus::DecodeHelloResponse(v);
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return Ok();
}

}  // namespace ovrin::pluginsdk
