/*
 * Implements the SDK's plugin bases: BasePlugin holds a config object behind a shared mutex, and
 * ToolPluginBase keeps tools and hooks in maps keyed by name or id. Beside those maps it keeps
 * order vectors of first registration, so the listings come back in the order things were added.
 * Registration takes the exclusive lock. Execute and ExecuteHook take the shared lock only to copy
 * the handler out, then run it unlocked, so a handler may itself add or look up tools without
 * deadlocking on the non-recursive mutex.
 */
#include "pluginsdk/base.h"

#include <mutex>

#include "common/logger.h"
#include "common/strings.h"
#include "pluginsdk/params.h"

namespace ovrin::pluginsdk {

json::Object cloneMap(const json::Object& m) { return m; }

// Accepts 1 to 128 bytes whose first character is an ASCII letter or digit and whose rest may also
// be '_', '.' or '-'; for example "a.b-1" passes, while "-x" and "" fail.
bool ValidPluginID(std::string_view id) {
  constexpr size_t kMaxPluginIDBytes = 128;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > kMaxPluginIDBytes || !alnum(id[0])) return false;
  for (char c : id) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

BasePlugin::BasePlugin(std::string id) : ID(std::move(id)) {}

Result<void> BasePlugin::OnLoad(const ContextPtr&, const json::Object& config) {
  SetConfig(config);
  return Ok();
}

Result<void> BasePlugin::OnUnload(const ContextPtr&) { return Ok(); }

// The copy is made before locking, and because `copy` is declared before `g` it is destroyed after
// the lock is released, so the old config is freed outside the exclusive lock.
void BasePlugin::SetConfig(const json::Object& config) {
  json::Object copy = cloneMap(config);
  std::unique_lock<std::shared_mutex> g(mu_);
  config_.swap(copy);
}

json::Object BasePlugin::Config() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return cloneMap(config_);
}

ToolPluginBase::ToolPluginBase(std::string id) : BasePlugin(std::move(id)) {}

// Validation runs unlocked, and only its outcome is recorded under the lock, so RefusedTools lists
// every refusal. Re-adding an existing name replaces its definition and handler but keeps its
// first position in order_, because `inserted` is then false.
Result<void> ToolPluginBase::AddTool(const ToolDef& def, ToolHandler handler, ToolInfo info) {
  std::optional<Error> refused;
  if (auto bad = ValidateToolDef(def)) {
    refused = std::move(bad);
  } else if (!handler) {
    refused = Error("tool " + Quote(def.Name) + " handler is nil");
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  if (refused) {
    refused_.push_back(*refused);
    return *refused;
  }
  auto [it, inserted] =
      tools_.insert_or_assign(def.Name, Tool{def, std::move(handler), std::move(info)});
  if (inserted) order_.push_back(def.Name);
  return Ok();
}

// A builder problem is recorded as a refusal directly. A null typed handler leaves `checked`
// empty, and the other overload then refuses it as a nil handler.
Result<void> ToolPluginBase::AddTool(const ToolBuilder& tool, TypedHandler handler) {
  if (auto bad = tool.Problem()) {
    std::unique_lock<std::shared_mutex> g(mu_);
    refused_.push_back(*bad);
    return *bad;
  }
  ToolHandler checked;
  if (handler) {
    checked = [def = tool.Definition(), bounds = tool.Bounds(), handler = std::move(handler)](
                  const ContextPtr& ctx, json::Object&& raw) -> ToolOutcome {
      // Arguments that fail the typed check become an error result carrying the check's message,
      // and the typed handler is never run for them.
      auto args = CheckTypedArgs(def, bounds, std::move(raw));
      if (!args) return ErrorResult(args.error().message());
      return handler(ctx, *args);
    };
  }
  return AddTool(tool.Definition(), std::move(checked), tool.Info());
}

std::vector<Error> ToolPluginBase::RefusedTools() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return refused_;
}

// Unlike tool refusals, these errors are returned without being recorded in refused_. A duplicate
// id replaces the handler and definition but keeps its first position in hook_order_.
Result<void> ToolPluginBase::AddHook(const HookDefinition& def, HookHandler handler) {
  if (def.ID.empty()) return Error("hook id is required");
  if (!handler) return Error("hook " + Quote(def.ID) + " handler is nil");
  std::unique_lock<std::shared_mutex> g(mu_);
  if (hooks_.find(def.ID) == hooks_.end()) hook_order_.push_back(def.ID);
  hooks_[def.ID] = std::move(handler);
  hook_defs_[def.ID] = def;
  return Ok();
}

bool ToolPluginBase::RemoveHook(const std::string& id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // An unknown id returns false and leaves everything untouched; otherwise the id is removed from
  // all three containers so they stay in step.
  if (hooks_.erase(id) == 0) return false;
  hook_defs_.erase(id);
  std::erase(hook_order_, id);
  return true;
}

std::vector<ToolDef> ToolPluginBase::GetTools() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<ToolDef> out;
  out.reserve(order_.size());
  // Every name in order_ was inserted into tools_ by AddTool, so at() finds it here.
  for (const auto& name : order_) out.push_back(tools_.at(name).Definition);
  return out;
}

ToolInfo ToolPluginBase::GetToolInfo(const std::string& name) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  const auto it = tools_.find(name);
  return it != tools_.end() ? it->second.Info : ToolInfo{};
}

ToolOutcome ToolPluginBase::Execute(const ContextPtr& ctx, const std::string& name,
                                    json::Object args) {
  ToolHandler handler;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (auto it = tools_.find(name); it != tools_.end()) handler = it->second.Handler;
  }
  // An unknown name yields an error result with no second outcome part, and no handler is run.
  if (!handler) return {ErrorResult("unknown tool: " + name), std::nullopt};
  ToolOutcome out = handler(ctx, std::move(args));
  disposeValue(args);  // what the handler left, freed without a second copy of its elements
  return out;
}

std::vector<HookDefinition> ToolPluginBase::GetHooks() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<HookDefinition> out;
  out.reserve(hook_order_.size());
  for (const auto& id : hook_order_) out.push_back(hook_defs_.at(id));
  return out;
}

HookOutcome ToolPluginBase::ExecuteHook(const ContextPtr& ctx, const std::string& id,
                                        const HookEvent& event) {
  HookHandler handler;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (auto it = hooks_.find(id); it != hooks_.end()) handler = it->second;
  }
  // An unknown id yields a default decision together with an error instead of running anything.
  if (!handler) return {HookDecision{}, Error("unknown hook: " + id)};
  return handler(ctx, event);
}

std::shared_ptr<ToolPluginBase> NewToolPlugin(std::string id, std::vector<Tool> tools) {
  auto p = std::make_shared<ToolPluginBase>(std::move(id));
  for (auto& t : tools) {
    // A refused tool is logged and skipped while the plugin is still returned, and the refusal
    // also remains visible through RefusedTools.
    if (auto added = p->AddTool(t.Definition, std::move(t.Handler), std::move(t.Info)); !added) {
      Logger::Default().With({{"component", "pluginsdk"}, {"plugin", p->ID}})
          .Warn("pluginsdk.tool_refused", {{"err", added.error()}});
    }
  }
  return p;
}

ToolParam Param(std::string name, std::string type, std::string description, bool required) {
  ToolParam p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Description = std::move(description);
  p.Required = required;
  return p;
}

ToolParam StringParam(std::string name, std::string description, bool required) {
  return Param(std::move(name), "string", std::move(description), required);
}

ToolParam IntegerParam(std::string name, std::string description, bool required) {
  return Param(std::move(name), "integer", std::move(description), required);
}

ToolParam NumberParam(std::string name, std::string description, bool required) {
  return Param(std::move(name), "number", std::move(description), required);
}

ToolParam BooleanParam(std::string name, std::string description, bool required) {
  return Param(std::move(name), "boolean", std::move(description), required);
}

ToolResult DataResult(std::string output, json::Object data) {
  ToolResult r;
  r.Success = true;
  r.Output = std::move(output);
  r.Data = std::move(data);
  return r;
}

// Marks the result unsuccessful and puts the message in Error, leaving Output and Data at their
// defaults.
ToolResult ErrorResult(std::string message) {
  ToolResult r;
  r.Success = false;
  r.Error = std::move(message);
  return r;
}

}  // namespace ovrin::pluginsdk
