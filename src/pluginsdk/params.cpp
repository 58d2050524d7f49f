#include "pluginsdk/params.h"

#include <vector>

namespace ovrin::pluginsdk {
namespace {

// Moves the object member `name` of `v` into `out` when it is an object; anything else (absent,
// null, a wrong type) is left to DecodeObject, which copies nothing large and words the error.
Result<void> TakeObject(json::Value& v, std::string_view name, json::Object& out) {
  json::Value* m = json::FindMember(v, name);
  if (m != nullptr && m->is_object()) {
    out = std::move(m->get_ref<json::Object&>());
    return Ok();
  }
  return json::DecodeObject(v, name, out);
}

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
  RETURN_IF_ERROR(json::DecodeString(v, "name", out.name));
  return json::DecodeObject(v, "args", out.args);
}

Result<void> Read(json::Value&& v, LoadParams& out) {
  if (auto done = RecordStart(v, "loadParams")) return *done;
  return TakeObject(v, "config", out.config);
}

Result<void> Read(json::Value&& v, ConfigUpdateParams& out) {
  if (auto done = RecordStart(v, "configUpdateParams")) return *done;
  return TakeObject(v, "new_config", out.new_config);
}

Result<void> Read(json::Value&& v, ToolExecuteParams& out) {
  if (auto done = RecordStart(v, "toolExecuteParams")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "name", out.name));
  return TakeObject(v, "args", out.args);
}

namespace {

bool HoldsElements(const json::Value& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// Empties `root` (an array or object holding elements), innermost containers first, one level of
// nesting per stack entry: a container is cleared only once none of its elements holds elements
// any more, so that clearing it destroys scalars and empty containers only.
void EmptyContainer(json::Value& root) {
  struct Level {
    json::Value* container;
    size_t next_index = 0;                // arrays
    json::Object::iterator next_member{};  // objects
  };
  auto open = [](json::Value& v) {
    Level level{&v};
    if (v.is_object()) level.next_member = v.get_ref<json::Object&>().begin();
    return level;
  };
  std::vector<Level> stack;
  stack.push_back(open(root));
  while (!stack.empty()) {
    Level& top = stack.back();
    json::Value* inner = nullptr;
    if (top.container->is_array()) {
      auto& elements = top.container->get_ref<json::Array&>();
      while (top.next_index < elements.size() && !HoldsElements(elements[top.next_index])) {
        ++top.next_index;
      }
      if (top.next_index < elements.size()) inner = &elements[top.next_index++];
    } else {
      auto& members = top.container->get_ref<json::Object&>();
      while (top.next_member != members.end() && !HoldsElements(top.next_member->second)) {
        ++top.next_member;
      }
      if (top.next_member != members.end()) inner = &(top.next_member++)->second;
    }
    if (inner != nullptr) {
      stack.push_back(open(*inner));  // `top` is not used past this point
      continue;
    }
    if (top.container->is_array()) {
      json::Array().swap(top.container->get_ref<json::Array&>());
    } else {
      top.container->get_ref<json::Object&>().clear();
    }
    stack.pop_back();
  }
}

}  // namespace

void disposeValue(json::Value& v) {
  if (HoldsElements(v)) EmptyContainer(v);
  v = nullptr;
}

void disposeValue(json::Object& members) {
  for (auto& [name, value] : members) {
    if (HoldsElements(value)) EmptyContainer(value);
  }
  members.clear();
}

Result<json::Value> TakePayloadValue(pluginbus::Payload&& payload) {
  if (auto* v = std::get_if<json::Value>(&payload)) return std::move(*v);
  return pluginbus::PayloadValue(payload);
}

Result<void> Read(const json::Value& v, HookExecuteParams& out) {
  if (auto done = RecordStart(v, "hookExecuteParams")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "id", out.id));
  return ReadMember(v, "event", out.event);
}

Result<void> Read(const json::Value& v, TransmissionSendParams& out) {
  if (auto done = RecordStart(v, "transmissionSendParams")) return *done;
  RETURN_IF_ERROR(ReadMember(v, "target", out.target));
  return ReadMember(v, "message", out.message);
}

Result<void> Read(const json::Value& v, EventDeliverParams& out) {
  if (auto done = RecordStart(v, "eventDeliverParams")) return *done;
  RETURN_IF_ERROR(json::DecodeString(v, "subscription_id", out.subscription_id));
  return ReadMember(v, "event", out.event);
}

Result<void> Read(const json::Value& v, ConfigUpdateReply& out) {
  if (auto done = RecordStart(v, "configUpdateReply")) return *done;
  RETURN_IF_ERROR(json::DecodeBool(v, "accepted", out.accepted));
  const json::Value* c = json::FindMember(v, "config");
  if (c == nullptr || c->is_null()) return Ok();
  json::Object config;
  RETURN_IF_ERROR(json::DecodeObject(v, "config", config));
  out.config = std::move(config);
  return Ok();
}

Result<void> Read(const json::Value& v, pluginbus::HelloResponse& out) {
  ASSIGN_OR_RETURN(auto decoded, pluginbus::DecodeHelloResponse(v));
  out = std::move(decoded);
  return Ok();
}

}  // namespace ovrin::pluginsdk
