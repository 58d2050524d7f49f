// Tools declared once with typed parameters, and the checked arguments their handlers read.
//
//   auto forecast = ToolBuilder("weather_forecast", "The forecast for a city.")
//                       .String("city", "City name").Required()
//                       .Integer("days", "Days ahead").Default(3).Min(1).Max(16)
//                       .Enum("units", "Units", {"metric", "imperial"}).Default("metric")
//                       .Title("Forecast").ReadOnly();
//   plugin->AddTool(forecast, [](const ContextPtr& ctx, const Args& args) -> ToolOutcome {
//     return DataResult(args.String("city") + ": " + std::to_string(args.Int("days")), {});
//   });
//
// The builder makes the same ToolDef/ToolParam records a hand-written definition makes (Enum is a
// "string" parameter with its entries), so nothing changes on the wire. Minimum and maximum have
// no place in ToolParam's wire record: they are kept beside the definition and checked, not
// published.
//
// Before a typed handler runs, the SDK checks the call (CheckArgs, required parameters enforced,
// "4" and 4.0 taken for an integer) and then the bounds; any problem is answered as a failed tool
// result whose text names the parameter ("days: 20 is above the maximum 16"), and the handler
// does not run. Defaults are filled in, and values that count as not given (null, the empty text)
// are left out, so the handler sees every declared value in its normalised form or not at all.
//
// A builder records what is wrong with it (a modifier before any parameter, a default of the
// wrong type, a bound on a parameter that is no number) instead of failing at once; AddTool
// refuses such a definition with the first problem, as ServeMain reports at start-up.
//
// Threads: a ToolBuilder belongs to one thread. An Args is read-only once made: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "pluginsdk/extensions.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/records.h"

namespace ovrin::pluginsdk {

// The checked arguments of one call. Each accessor reads a declared parameter in its type; one
// that is absent (optional, no default) reads as the zero value ("", 0, false, empty). Reading a
// parameter as a type it was not declared with is a fault of the handler: it throws
// std::invalid_argument, which the SDK answers as a failed result naming the tool.
class Args {
 public:
  Args() = default;
  explicit Args(json::Object values) : values_(std::move(values)) {}

  // Whether the call gave the parameter or it has a default.
  bool Has(std::string_view name) const;
  std::string String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  double Number(std::string_view name) const;  // an integer reads as a number too
  bool Bool(std::string_view name) const;
  json::Array Array(std::string_view name) const;
  json::Object Object(std::string_view name) const;
  // The value itself, or nullptr when absent.
  const json::Value* Get(std::string_view name) const;
  // Every value, as checked and completed.
  const json::Object& All() const { return values_; }

 private:
  json::Object values_;
};

// A handler of a typed tool.
using TypedHandler = std::function<ToolOutcome(const ContextPtr& ctx, const Args& args)>;

// The bounds of a number parameter, kept beside its definition.
struct ParamBounds {
  std::string Name;
  std::optional<double> Min;
  std::optional<double> Max;
};

class ToolBuilder {
 public:
  explicit ToolBuilder(std::string name, std::string description = {});

  // Parameters, in order. Each starts optional, with no default.
  ToolBuilder& String(std::string name, std::string description);
  ToolBuilder& Integer(std::string name, std::string description);
  ToolBuilder& Number(std::string name, std::string description);
  ToolBuilder& Boolean(std::string name, std::string description);
  // A text that must be one of `values`.
  ToolBuilder& Enum(std::string name, std::string description, std::vector<std::string> values);
  // A list; `items` is the schema of an element ({"type":"string"}, say), or none.
  ToolBuilder& Array(std::string name, std::string description, json::Object items = {});
  // An object; `properties` describes its members, or none.
  ToolBuilder& Object(std::string name, std::string description, json::Object properties = {});

  // Modifiers of the parameter added last.
  ToolBuilder& Required();
  ToolBuilder& Default(json::Value value);
  ToolBuilder& Min(double min);  // integer and number parameters only; inclusive
  ToolBuilder& Max(double max);

  // The rest of the definition and what a host that asks hears about the tool.
  ToolBuilder& ParallelGroup(std::string group);
  ToolBuilder& Title(std::string title);
  ToolBuilder& ReadOnly(bool read_only = true);
  ToolBuilder& Destructive(bool destructive = true);
  ToolBuilder& Idempotent(bool idempotent = true);
  ToolBuilder& OpenWorld(bool open_world = true);

  const ToolDef& Definition() const { return def_; }
  const ToolInfo& Info() const { return info_; }
  const std::vector<ParamBounds>& Bounds() const { return bounds_; }
  // The first problem of the definition (its own, or ValidateToolDef's), or nullopt.
  std::optional<Error> Problem() const;

 private:
  ToolBuilder& add(std::string name, std::string type, std::string description);
  ToolParam* last(std::string_view modifier);
  ParamBounds* bounds(std::string_view modifier);
  void fail(std::string message);

  ToolDef def_;
  ToolInfo info_;
  std::vector<ParamBounds> bounds_;
  std::optional<Error> problem_;
};

// What is wrong with a definition: "tool name is required"; a parameter without a name; a type
// the checker does not know ("" is allowed: any value); a default of another type than declared
// (or outside the enum). nullopt when nothing.
std::optional<Error> ValidateToolDef(const ToolDef& def);

// The arguments of one call checked as a typed handler receives them (see above), or the problem
// whose message the failed result carries.
Result<Args> CheckTypedArgs(const ToolDef& def, const std::vector<ParamBounds>& bounds,
                            json::Object raw);

}  // namespace ovrin::pluginsdk
