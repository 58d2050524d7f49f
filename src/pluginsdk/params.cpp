/*
 * Describes each host request payload and each reply record once, as a member table used by both
 * its writer and its reader, and adds consuming readers for the records whose free-form object may
 * be large. disposeValue frees big generic values level by level, without recursion and without
 * copying any container, and TakePayloadValue moves the generic value out of a payload. The
 * header's consuming decodePayload combines them: take the value, read it into the record, then
 * dispose of whatever the record did not take over.
 */
#include "pluginsdk/params.h"

#include <vector>

#include "common/json_record.h"

namespace ovrin::pluginsdk {
namespace {

using json::Field;
using json::Omit;

constexpr json::Member<LoadParams> kLoadParams[] = {Field<&LoadParams::config>("config")};
constexpr json::Member<ConfigUpdateParams> kConfigUpdateParams[] = {
    Field<&ConfigUpdateParams::new_config>("new_config")};
constexpr json::Member<ToolExecuteParams> kToolExecuteParams[] = {
    Field<&ToolExecuteParams::name>("name"),
    Field<&ToolExecuteParams::args>("args"),
};
constexpr json::Member<HookExecuteParams> kHookExecuteParams[] = {
    Field<&HookExecuteParams::id>("id"),
    Field<&HookExecuteParams::event>("event"),
};
constexpr json::Member<TransmissionSendParams> kTransmissionSendParams[] = {
    Field<&TransmissionSendParams::target>("target"),
    Field<&TransmissionSendParams::message>("message"),
};
constexpr json::Member<EventDeliverParams> kEventDeliverParams[] = {
    Field<&EventDeliverParams::subscription_id>("subscription_id"),
    Field<&EventDeliverParams::event>("event"),
};
// With kWhenEmpty on the optional, an unset config is left out when written, while a present {} is
// still written.
constexpr json::Member<ConfigUpdateReply> kConfigUpdateReply[] = {
    Field<&ConfigUpdateReply::accepted>("accepted"),
    Field<&ConfigUpdateReply::config>("config", Omit::kWhenEmpty),
};

inline constexpr std::string_view kToolDefList = "[]ToolDef";
inline constexpr std::string_view kHookDefinitionList = "[]HookDefinition";

// A free-form object on the wire: members in ascending order of their names.
constexpr json::Member<LoadReply> kLoadReply[] = {
    Field<&LoadReply::hooks, &kHookDefinitionList>("hooks", Omit::kWhenEmpty),
    Field<&LoadReply::platform_name>("platform_name", Omit::kWhenEmpty),
    Field<&LoadReply::tools, &kToolDefList>("tools", Omit::kWhenEmpty),
};

}  // namespace

void Write(json::Writer& w, const LoadParams& r) { json::WriteMembers(w, r, kLoadParams); }
void Write(json::Writer& w, const ConfigUpdateParams& r) {
  json::WriteMembers(w, r, kConfigUpdateParams);
}
void Write(json::Writer& w, const ToolExecuteParams& r) {
  json::WriteMembers(w, r, kToolExecuteParams);
}
void Write(json::Writer& w, const HookExecuteParams& r) {
  json::WriteMembers(w, r, kHookExecuteParams);
}
void Write(json::Writer& w, const TransmissionSendParams& r) {
  json::WriteMembers(w, r, kTransmissionSendParams);
}
void Write(json::Writer& w, const EventDeliverParams& r) {
  json::WriteMembers(w, r, kEventDeliverParams);
}
void Write(json::Writer& w, const ConfigUpdateReply& r) {
  json::WriteMembers(w, r, kConfigUpdateReply);
}
void Write(json::Writer& w, const LoadReply& r) { json::WriteMembers(w, r, kLoadReply); }

Result<void> Read(const json::Value& v, LoadParams& out) {
  return json::ReadRecord(v, "loadParams", out, kLoadParams);
}
Result<void> Read(const json::Value& v, ConfigUpdateParams& out) {
  return json::ReadRecord(v, "configUpdateParams", out, kConfigUpdateParams);
}
Result<void> Read(const json::Value& v, ToolExecuteParams& out) {
  return json::ReadRecord(v, "toolExecuteParams", out, kToolExecuteParams);
}
Result<void> Read(const json::Value& v, HookExecuteParams& out) {
  return json::ReadRecord(v, "hookExecuteParams", out, kHookExecuteParams);
}
Result<void> Read(const json::Value& v, TransmissionSendParams& out) {
  return json::ReadRecord(v, "transmissionSendParams", out, kTransmissionSendParams);
}
Result<void> Read(const json::Value& v, EventDeliverParams& out) {
  return json::ReadRecord(v, "eventDeliverParams", out, kEventDeliverParams);
}
Result<void> Read(const json::Value& v, ConfigUpdateReply& out) {
  return json::ReadRecord(v, "configUpdateReply", out, kConfigUpdateReply);
}
Result<void> Read(const json::Value& v, LoadReply& out) {
  return json::ReadRecord(v, "loadReply", out, kLoadReply);
}

// The consuming decodePayload falls back to the copying reader for any other record, since a
// json::Value&& also binds to const json::Value&; adding a consuming reader here also needs its
// declaration in the header.
Result<void> Read(json::Value&& v, LoadParams& out) {
  return json::TakeRecord(v, "loadParams", out, kLoadParams);
}
Result<void> Read(json::Value&& v, ConfigUpdateParams& out) {
  return json::TakeRecord(v, "configUpdateParams", out, kConfigUpdateParams);
}
Result<void> Read(json::Value&& v, ToolExecuteParams& out) {
  return json::TakeRecord(v, "toolExecuteParams", out, kToolExecuteParams);
}

namespace {

// Scalars and empty containers hold no elements and can be destroyed directly, without this staged
// emptying.
bool HoldsElements(const json::Value& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// Empties `root` (an array or object holding elements), innermost containers first, one level of
// nesting per stack entry: a container is cleared only once none of its elements holds elements
// any more, so that clearing it destroys scalars and empty containers only.
void EmptyContainer(json::Value& root) {
  // Each Level is one container being emptied; arrays resume by index and objects by iterator, so
  // a level continues where it stopped after a child level is popped.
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
  // E.g. [[1,[2]],3]: the root pushes [1,[2]], which pushes [2]; [2] holds only scalars and is
  // cleared and popped, then [1,[]] is cleared, then the root.
  while (!stack.empty()) {
    Level& top = stack.back();
    json::Value* inner = nullptr;
    if (top.container->is_array()) {
      auto& elements = top.container->get_ref<json::Array&>();
      // Elements holding nothing are skipped here; they are destroyed with their container when it
      // is cleared.
      while (top.next_index < elements.size() && !HoldsElements(elements[top.next_index])) {
        ++top.next_index;
      }
      if (top.next_index < elements.size()) inner = &elements[top.next_index++];
    } else {
      auto& members = top.container->get_ref<json::Object&>();
      while (top.next_member != members.end() && !HoldsElements(top.next_member->second)) {
        ++top.next_member;
      }
      // The cursor moves past `inner` before descending, so after the child is popped the parent
      // resumes at the next member rather than revisiting the emptied one.
      if (top.next_member != members.end()) inner = &(top.next_member++)->second;
    }
    if (inner != nullptr) {
      // push_back may reallocate `stack` and so invalidate `top`, which is why the loop restarts
      // and takes stack.back() afresh.
      stack.push_back(open(*inner));  // `top` is not used past this point
      continue;
    }
    if (top.container->is_array()) {
      // Swapping with a fresh array also releases the storage; every element is by now a scalar or
      // an empty container, so destroying them never recurses.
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

// Only the member containers are emptied level by level; clearing the object afterwards then
// destroys only scalars and empty containers.
void disposeValue(json::Object& members) {
  for (auto& [name, value] : members) {
    if (HoldsElements(value)) EmptyContainer(value);
  }
  members.clear();
}

Result<json::Value> TakePayloadValue(pluginbus::Payload&& payload) {
  // A payload already holding a generic value has it moved out without parsing; any other form is
  // converted by PayloadValue.
  if (auto* v = std::get_if<json::Value>(&payload)) return std::move(*v);
  return pluginbus::PayloadValue(payload);
}

}  // namespace ovrin::pluginsdk
