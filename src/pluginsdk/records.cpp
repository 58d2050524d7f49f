/*
 * Describes each SDK record once, as a constexpr table of JSON members, and implements every Write
 * and Read overload by passing the record and its table to the generic writer and reader of
 * common/json_record.h. A table's order is the order its members are written. Omit::kWhenEmpty
 * leaves out a member whose value is empty, false, zero or absent. Tool results and unified
 * messages need custom members: a result's output and data may come from shared encoders, and a
 * message's parts are checked one by one. The rvalue ToolResult reader moves the large members out
 * of the value before the generic read runs.
 */
#include "pluginsdk/records.h"

#include "common/json_record.h"

namespace ovrin::pluginsdk {
namespace {

using json::Field;
using json::Omit;

// Given by address as the second template argument of the parameters field in kToolDef, so it
// needs the static storage an inline constexpr variable has.
inline constexpr std::string_view kToolParamList = "[]ToolParam";

// Name, type, description and required are written on every parameter, even when empty or false;
// the four members after them appear only when set.
constexpr json::Member<ToolParam> kToolParam[] = {
    Field<&ToolParam::Name>("name"),
    Field<&ToolParam::Type>("type"),
    Field<&ToolParam::Description>("description"),
    Field<&ToolParam::Required>("required"),
    Field<&ToolParam::Enum>("enum", Omit::kWhenEmpty),
    Field<&ToolParam::Default>("default", Omit::kWhenEmpty),
    Field<&ToolParam::Items>("items", Omit::kWhenEmpty),
    Field<&ToolParam::Properties>("properties", Omit::kWhenEmpty),
};

// ParallelGroup is optional, so here "empty" means absent: an engaged empty string is still
// written. Internal and CleanupSupported are written only when true.
constexpr json::Member<ToolDef> kToolDef[] = {
    Field<&ToolDef::Name>("name"),
    Field<&ToolDef::Description>("description"),
    Field<&ToolDef::Parameters, &kToolParamList>("parameters", Omit::kWhenEmpty),
    Field<&ToolDef::ParallelGroup>("parallel_group", Omit::kWhenEmpty),
    Field<&ToolDef::Internal>("internal", Omit::kWhenEmpty),
    Field<&ToolDef::CleanupSupported>("cleanup_supported", Omit::kWhenEmpty),
};

// `output` and `data` are written by the result's encoders when it has them (a result too large
// to hold twice), else from the plain fields; they are always read into the plain fields.
constexpr json::Member<ToolResult> kToolResult[] = {
    Field<&ToolResult::Success>("success"),
    json::Custom<ToolResult>(
        "output", [](const ToolResult& r) { return !r.OutputJSON && r.Output.empty(); },
        [](json::Writer& w, const ToolResult& r) {
          // An encoder takes precedence over Output. The omit test above drops the member only
          // when there is neither an encoder nor text, so a result with an encoder and an empty
          // Output still writes output.
          if (r.OutputJSON) {
            w.IndentedText(*r.OutputJSON);
          } else {
            w.String(r.Output);
          }
        },
        [](const json::Value& v, std::string_view name, ToolResult& r) {
          // Reading always fills the plain Output field and never produces an encoder, so a result
          // read back after writing has its encoder's text in Output.
          return json::DecodeString(v, name, r.Output);
        }),
    json::Custom<ToolResult>(
        "data", [](const ToolResult& r) { return !r.DataJSON && r.Data.empty(); },
        [](json::Writer& w, const ToolResult& r) {
          // Same precedence as output: DataJSON is written in place of Data. The header requires
          // it to write an object with at least one member, so the reply keeps an object here.
          if (r.DataJSON) {
            r.DataJSON->Encode(w);
          } else {
            json::WriteFieldValue(w, r.Data);
          }
        },
        [](const json::Value& v, std::string_view name, ToolResult& r) {
          // A data member holding anything but an object (or null) fails the read.
          return json::DecodeObject(v, name, r.Data);
        }),
    Field<&ToolResult::Error>("error", Omit::kWhenEmpty),
    Field<&ToolResult::TokenHint>("token_hint", Omit::kWhenEmpty),
};

// Async false, Priority 0, TimeoutSeconds 0 and empty OnTimeout/OnError strings are all left out,
// so a reader sees them as absent rather than as explicit defaults.
constexpr json::Member<HookDefinition> kHookDefinition[] = {
    Field<&HookDefinition::ID>("id"),
    Field<&HookDefinition::Type>("type"),
    Field<&HookDefinition::ToolName>("tool_name"),
    Field<&HookDefinition::Async>("async", Omit::kWhenEmpty),
    Field<&HookDefinition::Priority>("priority", Omit::kWhenEmpty),
    Field<&HookDefinition::TimeoutSeconds>("timeout_seconds", Omit::kWhenEmpty),
    Field<&HookDefinition::OnTimeout>("on_timeout", Omit::kWhenEmpty),
    Field<&HookDefinition::OnError>("on_error", Omit::kWhenEmpty),
};

constexpr json::Member<HookDecision> kHookDecision[] = {
    Field<&HookDecision::Decision>("decision"),
    Field<&HookDecision::Reason>("reason", Omit::kWhenEmpty),
    Field<&HookDecision::Modify>("modify", Omit::kWhenEmpty),
    Field<&HookDecision::Metadata>("metadata", Omit::kWhenEmpty),
};

// Time has no omit rule, so an unset time is always written (as the zero time the header names).
constexpr json::Member<HookEvent> kHookEvent[] = {
    Field<&HookEvent::Name>("name"),
    Field<&HookEvent::Phase>("phase"),
    Field<&HookEvent::Payload>("payload", Omit::kWhenEmpty),
    Field<&HookEvent::ChainID>("chain_id", Omit::kWhenEmpty),
    Field<&HookEvent::TraceID>("trace_id", Omit::kWhenEmpty),
    Field<&HookEvent::Time>("time"),
};

// Timestamp is plain text here and is omitted when it is the empty string.
constexpr json::Member<RuntimeEvent> kRuntimeEvent[] = {
    Field<&RuntimeEvent::Type>("type"),
    Field<&RuntimeEvent::Data>("data", Omit::kWhenEmpty),
    Field<&RuntimeEvent::Source>("source", Omit::kWhenEmpty),
    Field<&RuntimeEvent::EventID>("event_id", Omit::kWhenEmpty),
    Field<&RuntimeEvent::Timestamp>("timestamp", Omit::kWhenEmpty),
};

constexpr json::Member<TransmissionTarget> kTransmissionTarget[] = {
    Field<&TransmissionTarget::Platform>("platform"),
    Field<&TransmissionTarget::PlatformUserID>("platform_user_id", Omit::kWhenEmpty),
    Field<&TransmissionTarget::PlatformChatID>("platform_chat_id", Omit::kWhenEmpty),
};

// Each part is an object (or null); the list itself is written as null when absent.
constexpr json::Member<UnifiedMessage> kUnifiedMessage[] = {
    json::Custom<UnifiedMessage>(
        "parts", nullptr,
        [](json::Writer& w, const UnifiedMessage& m) { json::WriteFieldValue(w, m.Parts); },
        [](const json::Value& v, std::string_view name, UnifiedMessage& m) -> Result<void> {
          // An absent or null parts member returns before touching m, leaving Parts disengaged,
          // which the writer turns back into null. An empty array yields an engaged empty vector
          // instead.
          const json::Value* ps = json::FindMember(v, name);
          if (ps == nullptr || ps->is_null()) return Ok();
          if (!ps->is_array()) return json::TypeError(*ps, name, "[]map[string]any");
          std::vector<json::Value> parts;
          parts.reserve(ps->size());
          for (const auto& p : *ps) {
            // One bad element fails the whole read. Example: [{}, 3] fails on 3 after {} has been
            // copied.
            if (!p.is_object() && !p.is_null()) return json::TypeError(p, name, "map[string]any");
            parts.push_back(p);
          }
          // Parts is assigned only after every element has passed, so a failed read leaves the
          // record's previous Parts untouched.
          m.Parts = std::move(parts);
          return Ok();
        }),
    Field<&UnifiedMessage::Metadata>("metadata", Omit::kWhenEmpty),
};

constexpr json::Member<SendResult> kSendResult[] = {
    Field<&SendResult::Success>("success"),
    Field<&SendResult::PlatformMessageID>("platform_message_id", Omit::kWhenEmpty),
    Field<&SendResult::Error>("error", Omit::kWhenEmpty),
};

}  // namespace

// Each Write emits one JSON object; WriteList in the header wraps these in an array.
void Write(json::Writer& w, const ToolParam& p) { json::WriteMembers(w, p, kToolParam); }
void Write(json::Writer& w, const ToolDef& d) { json::WriteMembers(w, d, kToolDef); }
void Write(json::Writer& w, const ToolResult& r) { json::WriteMembers(w, r, kToolResult); }
void Write(json::Writer& w, const HookDefinition& d) { json::WriteMembers(w, d, kHookDefinition); }
void Write(json::Writer& w, const HookDecision& d) { json::WriteMembers(w, d, kHookDecision); }
void Write(json::Writer& w, const HookEvent& e) { json::WriteMembers(w, e, kHookEvent); }
void Write(json::Writer& w, const RuntimeEvent& e) { json::WriteMembers(w, e, kRuntimeEvent); }
void Write(json::Writer& w, const TransmissionTarget& t) {
  json::WriteMembers(w, t, kTransmissionTarget);
}
void Write(json::Writer& w, const UnifiedMessage& m) { json::WriteMembers(w, m, kUnifiedMessage); }
void Write(json::Writer& w, const SendResult& r) { json::WriteMembers(w, r, kSendResult); }

Result<void> Read(const json::Value& v, ToolParam& out) {
  return json::ReadRecord(v, "ToolParam", out, kToolParam);
}
Result<void> Read(const json::Value& v, ToolDef& out) {
  return json::ReadRecord(v, "ToolDef", out, kToolDef);
}
Result<void> Read(const json::Value& v, ToolResult& out) {
  return json::ReadRecord(v, "ToolResult", out, kToolResult);
}
Result<void> Read(json::Value&& v, ToolResult& out) {
  // The members found by the same rule the record's reader uses, moved out when they have the
  // type it wants and left null, which that reader passes over; anything else it reads (and
  // refuses) as ever.
  if (json::Value* output = json::FindMember(v, "output");
      output != nullptr && output->is_string()) {
    // Worked case: for {"output":"big","data":5}, the text is moved out and its member nulled;
    // data is not an object, so it stays, and ReadRecord refuses it just as the const reader
    // would.
    out.Output = std::move(output->get_ref<std::string&>());
    *output = nullptr;
  }
  if (json::Value* data = json::FindMember(v, "data"); data != nullptr && data->is_object()) {
    // After the move, Data holds the whole object and the value keeps a null. ReadRecord then runs
    // over every member, including success, error and token_hint, which are copied as usual.
    out.Data = std::move(data->get_ref<json::Object&>());
    *data = nullptr;
  }
  return json::ReadRecord(v, "ToolResult", out, kToolResult);
}
Result<void> Read(const json::Value& v, HookDefinition& out) {
  return json::ReadRecord(v, "HookDefinition", out, kHookDefinition);
}
Result<void> Read(const json::Value& v, HookDecision& out) {
  return json::ReadRecord(v, "HookDecision", out, kHookDecision);
}
Result<void> Read(const json::Value& v, HookEvent& out) {
  return json::ReadRecord(v, "HookEvent", out, kHookEvent);
}
Result<void> Read(const json::Value& v, RuntimeEvent& out) {
  return json::ReadRecord(v, "RuntimeEvent", out, kRuntimeEvent);
}
Result<void> Read(const json::Value& v, TransmissionTarget& out) {
  return json::ReadRecord(v, "TransmissionTarget", out, kTransmissionTarget);
}
Result<void> Read(const json::Value& v, UnifiedMessage& out) {
  return json::ReadRecord(v, "UnifiedMessage", out, kUnifiedMessage);
}
Result<void> Read(const json::Value& v, SendResult& out) {
  return json::ReadRecord(v, "SendResult", out, kSendResult);
}

}  // namespace ovrin::pluginsdk
