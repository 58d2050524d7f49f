// Reusable building blocks for plugins: BasePlugin (an ID and a configuration map) and
// ToolPluginBase (a registry of tools and hooks that keeps their registration order), with the
// parameter builders and the two result helpers.
//
// Threads: every operation may be called from any thread. BasePlugin's lock guards the
// configuration; ToolPluginBase's own lock guards the registry. Handlers always run after the lock
// is released, so a running tool never blocks registration or listing.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pluginsdk/plugin.h"
#include "pluginsdk/typed.h"

namespace ovrin::pluginsdk {

// A shallow copy: a new map with the same keys and values (nested values are copied along, since
// our values own their trees; only the top level is ever changed by the holders).
json::Object cloneMap(const json::Object& m);

// The host's rule for plugin IDs: 1 to 128 ASCII letters, digits, '_', '.' and '-', the first a
// letter or digit.
bool ValidPluginID(std::string_view id);

class BasePlugin : public virtual Plugin {
 public:
  explicit BasePlugin(std::string id);

  std::string PluginID() const override { return ID; }
  // Stores the configuration; never fails.
  Result<void> OnLoad(const ContextPtr& ctx, const json::Object& config) override;
  Result<void> OnUnload(const ContextPtr& ctx) override;

  // Replaces the configuration with a copy of `config`.
  void SetConfig(const json::Object& config);
  // A copy of the configuration (empty, never absent, before any was set).
  json::Object Config() const;

  const std::string ID;

 private:
  mutable std::shared_mutex mu_;  // guards config_
  json::Object config_;
};

struct Tool {
  ToolDef Definition;
  ToolHandler Handler;
  // Its title and hints, for a host that asks (extensions.h); kept beside the definition, whose
  // own wire form does not change.
  ToolInfo Info;
};

class ToolPluginBase : public BasePlugin,
                       public ToolPlugin,
                       public HookPlugin,
                       public ToolInfoSource {
 public:
  explicit ToolPluginBase(std::string id);

  // Registers or replaces a tool (its info with it); a replaced tool keeps its first position.
  // Errors: "tool name is required", "tool %q handler is nil". A refusal is also recorded
  // (RefusedTools), so that a tool meant to be there is missed at start-up even when the caller
  // dropped the error.
  // The definition is checked first (ValidateToolDef): a parameter of an unknown type or with a
  // default of another type is refused too.
  Result<void> AddTool(const ToolDef& def, ToolHandler handler, ToolInfo info = {});
  // A typed tool (typed.h): the builder's definition and info, and a handler that runs only with
  // arguments that passed the checks (CheckTypedArgs); a call that does not is answered with a
  // failed result naming the parameter. Refused as above, and with the builder's own problems.
  Result<void> AddTool(const ToolBuilder& tool, TypedHandler handler);
  // The errors of every AddTool call that refused its tool, in order. ServeMain serves no plugin
  // with any.
  std::vector<Error> RefusedTools() const;

  // Registers or replaces a hook (hooks keep their first position). Errors: "hook id is required",
  // "hook %q handler is nil".
  Result<void> AddHook(const HookDefinition& def, HookHandler handler);
  // Removes a hook; false when there was none of that id.
  bool RemoveHook(const std::string& id);

  std::vector<ToolDef> GetTools() const override;
  // Runs the handler of `name` and returns what it returns, unchanged; an unregistered name gives
  // a failed result "unknown tool: <name>" and no error.
  ToolOutcome Execute(const ContextPtr& ctx, const std::string& name,
                      json::Object args) override;
  ToolInfo GetToolInfo(const std::string& name) const override;
  std::vector<HookDefinition> GetHooks() const override;
  // An unregistered id gives an empty decision and the error "unknown hook: <id>".
  HookOutcome ExecuteHook(const ContextPtr& ctx, const std::string& id,
                          const HookEvent& event) override;

 private:
  mutable std::shared_mutex mu_;  // guards the registry below
  std::unordered_map<std::string, Tool> tools_;
  std::vector<std::string> order_;
  std::vector<Error> refused_;
  std::unordered_map<std::string, HookHandler> hooks_;
  std::unordered_map<std::string, HookDefinition> hook_defs_;
  std::vector<std::string> hook_order_;
};

// A ToolPluginBase with the given tools added in order; entries AddTool refuses are skipped, each
// with a warning in the log (pluginsdk.tool_refused) and a record in RefusedTools.
std::shared_ptr<ToolPluginBase> NewToolPlugin(std::string id, std::vector<Tool> tools);

// Parameters with exactly these fields set.
ToolParam Param(std::string name, std::string type, std::string description, bool required);
ToolParam StringParam(std::string name, std::string description, bool required);
ToolParam IntegerParam(std::string name, std::string description, bool required);
ToolParam NumberParam(std::string name, std::string description, bool required);
ToolParam BooleanParam(std::string name, std::string description, bool required);

// {success: true, output, data} and {success: false, error}.
ToolResult DataResult(std::string output, json::Object data);
ToolResult ErrorResult(std::string message);

}  // namespace ovrin::pluginsdk
