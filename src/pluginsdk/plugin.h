// What a plugin is for the SDK: the contracts a plugin object may fulfil.
//
// The SDK holds a plugin through `Plugin` and asks at run time (dynamic_cast) whether the same
// object also offers `ToolPlugin`, `HookPlugin`, `PTPlugin`, `Configurable` or `ToolInfoSource`. Every operation may
// be called from any thread, several at once (each host request runs on a task of its own); the
// context is the request's cancellation token. Operations report failure as error values and should
// not throw (what a tool's Execute throws is caught and answered as a failed tool result).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "pluginsdk/extensions.h"
#include "pluginsdk/records.h"

namespace ovrin::pluginsdk {

// What a tool execution returns: a result, an error, both, or neither. The host sees one tool
// result in every case: the result as it is; an error alone as a failed result with the error's
// text; both as the result marked failed, with the error's text where it has none; neither as a
// failed result "nil tool result".
//
// A handler returns one of the first two, which convert on their own:
//   return DataResult("done", {{"count", n}});   // or ErrorResult("city is required")
//   return Error("the service refused: " + why);  // the same as ErrorResult(why's text)
// A handler whose context has ended (the host cancelled the call, or its deadline passed) returns
// the context's error, *ctx->Err(), as soon as it can: the same answer that a call cancelled
// before it started gets. Whatever a handler throws is caught and answered as a failed result
// that names the tool and the exception's text (see SDK); throwing is for faults, not for failing.
struct ToolOutcome {
  ToolOutcome() = default;
  ToolOutcome(ToolResult r) : result(std::move(r)) {}  // NOLINT: implicit by design
  ToolOutcome(Error e) : error(std::move(e)) {}        // NOLINT: implicit by design
  ToolOutcome(std::optional<ToolResult> r, std::optional<Error> e)
      : result(std::move(r)), error(std::move(e)) {}

  std::optional<ToolResult> result;
  std::optional<Error> error;
};

// What a hook execution returns: always a decision, and possibly an error.
struct HookOutcome {
  HookDecision decision;
  std::optional<Error> error;
};

// What a transmission send returns: a result, an error, both, or neither.
struct SendOutcome {
  std::optional<SendResult> result;
  std::optional<Error> error;
};

// A handler may take its arguments over (move from them); whatever it leaves is freed by the
// caller. Handlers that only read them take `const json::Object&`.
using ToolHandler = std::function<ToolOutcome(const ContextPtr& ctx, json::Object&& args)>;
using HookHandler = std::function<HookOutcome(const ContextPtr& ctx, const HookEvent& event)>;
using EventHandler = std::function<void(const ContextPtr& ctx, const RuntimeEvent& event)>;
using EmitFunc = std::function<void(const json::Object& message)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string PluginID() const = 0;
  virtual Result<void> OnLoad(const ContextPtr& ctx, const json::Object& config) = 0;
  virtual Result<void> OnUnload(const ContextPtr& ctx) = 0;
};

class ToolPlugin : public virtual Plugin {
 public:
  virtual std::vector<ToolDef> GetTools() const = 0;
  // The arguments are the call's own: an implementation may move from them, so that a request of
  // millions of values is never held twice.
  virtual ToolOutcome Execute(const ContextPtr& ctx, const std::string& name,
                              json::Object args) = 0;
};

class HookPlugin : public virtual Plugin {
 public:
  virtual std::vector<HookDefinition> GetHooks() const = 0;
  virtual HookOutcome ExecuteHook(const ContextPtr& ctx, const std::string& id,
                                  const HookEvent& event) = 0;
};

// A platform-transmission plugin: sends messages to a platform and perceives messages from it.
class PTPlugin : public virtual Plugin {
 public:
  virtual std::string PlatformName() const = 0;
  virtual SendOutcome SendMessage(const ContextPtr& ctx, const TransmissionTarget& target,
                                  const UnifiedMessage& message) = 0;
  // Runs until ctx ends or perception fails; emit hands one message to the host.
  virtual Result<void> StartPerception(const ContextPtr& ctx, EmitFunc emit) = 0;
  virtual Result<void> StopPerception(const ContextPtr& ctx) = 0;
};

// A plugin that says more about its tools than their definitions do (titles and hints), for a
// host that asks for it (extensions.h). Never sent to a host that does not.
class ToolInfoSource {
 public:
  virtual ~ToolInfoSource() = default;
  // What the plugin says about the tool `name`; empty when nothing (or no such tool).
  virtual ToolInfo GetToolInfo(const std::string& name) const = 0;
};

class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual Result<void> OnConfigUpdate(const ContextPtr& ctx, const json::Object& config) = 0;
};

}  // namespace ovrin::pluginsdk
