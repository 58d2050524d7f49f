/*
 * Gives the three plugin-host extension records their JSON wire forms, with one member table per
 * record that both writes and reads it, so the two directions cannot drift apart. Every member is
 * marked to be left out when empty, so an unset hint or a blank title never reaches the frame.
 */
#include "pluginsdk/extensions.h"

#include "common/json_record.h"

namespace ovrin::pluginsdk {
namespace {

using json::Field;
using json::Omit;

// An optional<bool> hint is left out only while it is unset, so an explicit false is still
// written, as the header's example shows with "destructive":false.
constexpr json::Member<ToolAnnotations> kToolAnnotations[] = {
    Field<&ToolAnnotations::ReadOnlyHint>("read_only", Omit::kWhenEmpty),
    Field<&ToolAnnotations::DestructiveHint>("destructive", Omit::kWhenEmpty),
    Field<&ToolAnnotations::IdempotentHint>("idempotent", Omit::kWhenEmpty),
    Field<&ToolAnnotations::OpenWorldHint>("open_world", Omit::kWhenEmpty),
};

constexpr json::Member<ToolInfo> kToolInfo[] = {
    Field<&ToolInfo::Title>("title", Omit::kWhenEmpty),
    Field<&ToolInfo::Annotations>("annotations", Omit::kWhenEmpty),
};

constexpr json::Member<PluginInfo> kPluginInfo[] = {
    Field<&PluginInfo::Title>("title", Omit::kWhenEmpty),
    Field<&PluginInfo::Version>("version", Omit::kWhenEmpty),
    Field<&PluginInfo::Instructions>("instructions", Omit::kWhenEmpty),
};

}  // namespace

void Write(json::Writer& w, const ToolAnnotations& a) { json::WriteMembers(w, a, kToolAnnotations); }
void Write(json::Writer& w, const ToolInfo& info) { json::WriteMembers(w, info, kToolInfo); }
void Write(json::Writer& w, const PluginInfo& info) { json::WriteMembers(w, info, kPluginInfo); }

// The string passed beside each table is the record's name for ReadRecord; the member table alone
// decides which JSON members are read into which fields.
Result<void> Read(const json::Value& v, ToolAnnotations& out) {
  return json::ReadRecord(v, "ToolAnnotations", out, kToolAnnotations);
}
Result<void> Read(const json::Value& v, ToolInfo& out) {
  return json::ReadRecord(v, "ToolInfo", out, kToolInfo);
}
Result<void> Read(const json::Value& v, PluginInfo& out) {
  return json::ReadRecord(v, "PluginInfo", out, kPluginInfo);
}

}  // namespace ovrin::pluginsdk
