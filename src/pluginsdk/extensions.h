// The plugin-host extensions: what a plugin tells a host that asks for more than the Ovrin host
// does, and only such a host.
//
// A host that wants more grants the capability kCapPluginHostExtensions in its system.hello
// answer, whether the plugin asked for it or not (plugin-host does; the Ovrin host grants only
// what is asked for, so it never sees any of this). When it is granted, the SDK
//  - calls kMethodPluginDescribe once, right after the handshake, with the plugin's PluginInfo
//    (when the plugin set any): {"title":..,"version":..,"instructions":..}, empty members left
//    out; the answer is not read;
//  - adds to the params of each tool.register a member "tool_info" beside "tools", an object of
//    the ToolInfo of every registered tool that has any, by tool name:
//      {"tools":[...],"tool_info":{"plotra_list_projects":{"title":"项目列表","annotations":
//       {"read_only":true,"destructive":false,"idempotent":true,"open_world":false}}}}
//    (left out when no tool has any). The tool definitions themselves are written as always.
// Without the grant every frame is what it always was, byte for byte.
//
// The same capability is where later calls from a plugin to such a host belong (a handler's
// progress, its log records); a host that grants it answers the methods it knows and refuses the
// others with an ERROR, which the SDK logs and otherwise ignores.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ovrin::pluginsdk {

inline constexpr char kCapPluginHostExtensions[] = "plugin-host.extensions";
inline constexpr char kMethodPluginDescribe[] = "plugin-host.describe";

// What a client of the host may show about a tool beyond its definition: a title for people and
// the hints a client acts on (auto-approving reads, warning before an update that cannot be taken
// back). A hint left unset says nothing (a client then assumes the worst: not read-only,
// destructive, not idempotent, open world).
struct ToolAnnotations {
  std::optional<bool> ReadOnlyHint;     // changes nothing
  std::optional<bool> DestructiveHint;  // may change or remove what exists (not only add)
  std::optional<bool> IdempotentHint;   // a second call with the same arguments changes nothing more
  std::optional<bool> OpenWorldHint;    // reaches beyond a closed set of things (the web, say)

  bool empty() const { return !ReadOnlyHint && !DestructiveHint && !IdempotentHint && !OpenWorldHint; }
};

struct ToolInfo {
  std::string Title;
  ToolAnnotations Annotations;

  bool empty() const { return Title.empty() && Annotations.empty(); }
};

// What a plugin says about itself: a title for people, its version, and instructions for a model
// (how its tools fit together; a few sentences).
struct PluginInfo {
  std::string Title;
  std::string Version;
  std::string Instructions;

  bool empty() const { return Title.empty() && Version.empty() && Instructions.empty(); }
};

// Wire forms (above), written and read by member tables as the other records are.
void Write(json::Writer& w, const ToolAnnotations& a);
void Write(json::Writer& w, const ToolInfo& info);
void Write(json::Writer& w, const PluginInfo& info);
Result<void> Read(const json::Value& v, ToolAnnotations& out);
Result<void> Read(const json::Value& v, ToolInfo& out);
Result<void> Read(const json::Value& v, PluginInfo& out);

}  // namespace ovrin::pluginsdk
