/*
 * Builds typed tools and checks the arguments of their calls. ToolBuilder gathers a ToolDef, a
 * ToolInfo and a separate list of number bounds, and keeps only the first problem it meets while
 * building. Problem() reports that problem first, then ValidateToolDef's, then any minimum above
 * its maximum. At call time CheckTypedArgs runs CheckArgs with required parameters enforced,
 * removes values that count as not given, fills in defaults, checks the bounds and wraps the
 * result in Args. Args accessors read that object back: an absent name gives a zero value, and a
 * value of another kind throws std::invalid_argument.
 */
#include "pluginsdk/typed.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/strings.h"
#include "pluginsdk/check_args.h"

namespace ovrin::pluginsdk {
namespace {

// These names must match the list quoted in ValidateToolDef's unknown-type message.
constexpr std::string_view kKnownTypes[] = {"string", "integer", "number",
                                            "boolean", "array",   "object"};

bool KnownType(std::string_view type) {
  // An empty type accepts any value, here and in OfType.
  if (type.empty()) return true;
  for (auto t : kKnownTypes) {
    if (t == type) return true;
  }
  return false;
}

bool IsNumeric(std::string_view type) { return type == "integer" || type == "number"; }

// Whether `v` is a value of `type` as a definition states it: exactly, without the readings of
// texts that the checker allows for what a caller sends.
bool OfType(const json::Value& v, std::string_view type) {
  // A null value passes every type, so a Default of null is valid on any parameter; CheckTypedArgs
  // never fills such a default in.
  if (type.empty() || v.is_null()) return true;
  if (type == "string") return v.is_string();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    // A float counts as an integer only when it is finite and whole: 3.0 passes, while 3.5, NaN
    // and infinity fail.
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  // Only an unknown type reaches this line, and ValidateToolDef rejects unknown types before it
  // calls OfType.
  return false;
}

// The default shown in messages is its serialised JSON text, or "?" when serialising fails.
std::string DefinedValue(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? *text : std::string("?");
}

// Null and the empty text both count as not given, so CheckTypedArgs treats them as absent.
bool LeftOut(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// The message names the argument, the kind it holds and the kind it was read as.
[[noreturn]] void WrongRead(std::string_view name, const json::Value& v, std::string_view as) {
  throw std::invalid_argument("argument " + Quote(name) + " is " + std::string(json::KindName(v)) +
                              ", read as " + std::string(as));
}

}  // namespace

// ---- Args --------------------------------------------------------------------------------------

const json::Value* Args::Get(std::string_view name) const { return json::FindExact(values_, name); }

// After CheckTypedArgs the object also holds filled-in defaults, so this is true for those as
// well.
bool Args::Has(std::string_view name) const { return Get(name) != nullptr; }

std::string Args::String(std::string_view name) const {
  const json::Value* v = Get(name);
  if (v == nullptr) return {};
  if (!v->is_string()) WrongRead(name, *v, "a string");
  return v->get<std::string>();
}

int64_t Args::Int(std::string_view name) const {
  const json::Value* v = Get(name);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Defaults written as 3.0 land here; anything else was checked to be whole and in range.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
      // The bound 9.2e18 sits just below the int64 maximum (about 9.22e18), which keeps the cast
      // defined: 3.0 returns 3, and 2.5 falls through to WrongRead.
      return static_cast<int64_t>(d);
    }
  }
  // Strings, booleans, non-whole floats and out-of-range floats all end here.
  WrongRead(name, *v, "an integer");
}

double Args::Number(std::string_view name) const {
  const json::Value* v = Get(name);
  if (v == nullptr) return 0;
  // is_number is true for integers too, so an integer parameter can be read with Number.
  if (!v->is_number()) WrongRead(name, *v, "a number");
  return v->get<double>();
}

bool Args::Bool(std::string_view name) const {
  const json::Value* v = Get(name);
  if (v == nullptr) return false;
  if (!v->is_boolean()) WrongRead(name, *v, "a boolean");
  return v->get<bool>();
}

json::Array Args::Array(std::string_view name) const {
  const json::Value* v = Get(name);
  if (v == nullptr) return {};
  if (!v->is_array()) WrongRead(name, *v, "an array");
  // The array is returned by value, not as a reference into the arguments.
  return v->get_ref<const json::Array&>();
}

json::Object Args::Object(std::string_view name) const {
  const json::Value* v = Get(name);
  if (v == nullptr) return {};
  if (!v->is_object()) WrongRead(name, *v, "an object");
  return v->get_ref<const json::Object&>();
}

// ---- ToolBuilder -------------------------------------------------------------------------------

ToolBuilder::ToolBuilder(std::string name, std::string description) {
  def_.Name = std::move(name);
  def_.Description = std::move(description);
}

// Each new parameter is appended last, and every modifier then changes Parameters.back(), so
// modifiers must follow the parameter they belong to.
ToolBuilder& ToolBuilder::add(std::string name, std::string type, std::string description) {
  ToolParam p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Description = std::move(description);
  def_.Parameters.push_back(std::move(p));
  return *this;
}

ToolBuilder& ToolBuilder::String(std::string name, std::string description) {
  return add(std::move(name), "string", std::move(description));
}
ToolBuilder& ToolBuilder::Integer(std::string name, std::string description) {
  return add(std::move(name), "integer", std::move(description));
}
ToolBuilder& ToolBuilder::Number(std::string name, std::string description) {
  return add(std::move(name), "number", std::move(description));
}
ToolBuilder& ToolBuilder::Boolean(std::string name, std::string description) {
  return add(std::move(name), "boolean", std::move(description));
}
ToolBuilder& ToolBuilder::Enum(std::string name, std::string description,
                               std::vector<std::string> values) {
  add(std::move(name), "string", std::move(description));
  // The parameter has already been added, so modifiers that follow still attach to it even though
  // the problem is recorded.
  if (values.empty()) {
    fail("parameter " + Quote(def_.Parameters.back().Name) + " has an empty enum");
  }
  def_.Parameters.back().Enum = std::move(values);
  return *this;
}
ToolBuilder& ToolBuilder::Array(std::string name, std::string description, json::Object items) {
  add(std::move(name), "array", std::move(description));
  def_.Parameters.back().Items = std::move(items);
  return *this;
}
ToolBuilder& ToolBuilder::Object(std::string name, std::string description,
                                 json::Object properties) {
  add(std::move(name), "object", std::move(description));
  def_.Parameters.back().Properties = std::move(properties);
  return *this;
}

// A modifier before any parameter records a problem and gets nullptr, so it changes nothing.
ToolParam* ToolBuilder::last(std::string_view modifier) {
  if (def_.Parameters.empty()) {
    std::string message(modifier);
    fail(message.append(" before any parameter"));
    return nullptr;
  }
  return &def_.Parameters.back();
}

ParamBounds* ToolBuilder::bounds(std::string_view modifier) {
  ToolParam* p = last(modifier);
  if (p == nullptr) return nullptr;
  if (!IsNumeric(p->Type)) {
    std::string message(modifier);
    fail(message.append(" on parameter ").append(Quote(p->Name)).append(", which is no number"));
    return nullptr;
  }
  // Min and Max on the same parameter share one entry because it is the most recent one; calling
  // Min twice keeps the later value.
  if (bounds_.empty() || bounds_.back().Name != p->Name) bounds_.push_back({.Name = p->Name});
  return &bounds_.back();
}

ToolBuilder& ToolBuilder::Required() {
  if (ToolParam* p = last("Required")) p->Required = true;
  return *this;
}

ToolBuilder& ToolBuilder::Default(json::Value value) {
  if (ToolParam* p = last("Default")) p->Default = std::move(value);
  return *this;
}

ToolBuilder& ToolBuilder::Min(double min) {
  if (ParamBounds* b = bounds("Min")) b->Min = min;
  return *this;
}

ToolBuilder& ToolBuilder::Max(double max) {
  if (ParamBounds* b = bounds("Max")) b->Max = max;
  return *this;
}

ToolBuilder& ToolBuilder::ParallelGroup(std::string group) {
  def_.ParallelGroup = std::move(group);
  return *this;
}
ToolBuilder& ToolBuilder::Title(std::string title) {
  info_.Title = std::move(title);
  return *this;
}
ToolBuilder& ToolBuilder::ReadOnly(bool read_only) {
  info_.Annotations.ReadOnlyHint = read_only;
  return *this;
}
ToolBuilder& ToolBuilder::Destructive(bool destructive) {
  info_.Annotations.DestructiveHint = destructive;
  return *this;
}
ToolBuilder& ToolBuilder::Idempotent(bool idempotent) {
  info_.Annotations.IdempotentHint = idempotent;
  return *this;
}
ToolBuilder& ToolBuilder::OpenWorld(bool open_world) {
  info_.Annotations.OpenWorldHint = open_world;
  return *this;
}

void ToolBuilder::fail(std::string message) {
  // Only the first problem is kept, and the message carries the tool's name.
  if (!problem_) problem_ = Error("tool " + Quote(def_.Name) + ": " + std::move(message));
}

std::optional<Error> ToolBuilder::Problem() const {
  if (problem_) return problem_;
  if (auto bad = ValidateToolDef(def_)) return bad;
  for (const ParamBounds& b : bounds_) {
    // A minimum equal to its maximum is allowed; only one strictly above it is refused.
    if (b.Min && b.Max && *b.Min > *b.Max) {
      return Error("tool " + Quote(def_.Name) + ": parameter " + Quote(b.Name) +
                   " has a minimum above its maximum");
    }
  }
  return std::nullopt;
}

std::optional<Error> ValidateToolDef(const ToolDef& def) {
  // The name is checked first because every later message includes it.
  if (def.Name.empty()) return Error("tool name is required");
  const std::string tool = "tool " + Quote(def.Name) + ": ";
  for (const ToolParam& p : def.Parameters) {
    if (p.Name.empty()) return Error(tool + "a parameter has no name");
    if (!KnownType(p.Type)) {
      return Error(tool + "parameter " + Quote(p.Name) + " has unknown type " + Quote(p.Type) +
                   " (string, integer, number, boolean, array or object)");
    }
    // Without a default, a parameter needs only the name and type checks above.
    if (!p.Default) continue;
    if (!OfType(*p.Default, p.Type)) {
      return Error(tool + "default " + DefinedValue(*p.Default) + " of parameter " + Quote(p.Name) +
                   " is not of its type " + p.Type);
    }
    // The enum check applies only to text defaults; a null default passed OfType and is not
    // checked against the values.
    if (!p.Enum.empty() && p.Default->is_string()) {
      const auto& value = p.Default->get_ref<const std::string&>();
      if (std::find(p.Enum.begin(), p.Enum.end(), value) == p.Enum.end()) {
        return Error(tool + "default " + DefinedValue(*p.Default) + " of parameter " + Quote(p.Name) +
                     " is not one of its values");
      }
    }
  }
  return std::nullopt;
}

Result<Args> CheckTypedArgs(const ToolDef& def, const std::vector<ParamBounds>& bounds,
                            json::Object raw) {
  // Any failure from CheckArgs, such as a missing required parameter, is returned as it is.
  ASSIGN_OR_RETURN(json::Object args,
                   CheckArgs(def.Parameters, std::move(raw), {.tool = def.Name, .required = true}));
  for (const ToolParam& p : def.Parameters) {
    auto it = args.find(p.Name);
    // Erasing a left-out value lets the default below take its place, as if the caller had not
    // sent it.
    if (it != args.end() && LeftOut(it->second)) {
      args.erase(it);
      it = args.end();
    }
    if (it == args.end()) {
      // A null default is not filled in, so the parameter stays absent and reads as its zero
      // value.
      if (p.Default && !p.Default->is_null()) args.emplace(p.Name, *p.Default);
      continue;
    }
    // Bounds apply only to values the caller gave; a filled-in default skips this loop. For
    // example, days with Max 16 and value 20 fails with "days: 20 is above the maximum 16", marked
    // as kRange.
    for (const ParamBounds& b : bounds) {
      if (b.Name != p.Name || !it->second.is_number()) continue;
      const double v = it->second.get<double>();
      auto beyond = [&](std::string_view side, double bound) {
        return Error::WithDetail(p.Name + ": " + DefinedValue(it->second) + " is " + std::string(side) +
                                     " " + json::FormatNumber(bound),
                                 std::make_shared<ArgProblem>(ArgProblem::Kind::kRange, p.Name));
      };
      // Both bounds are inclusive: a value equal to Min or Max passes.
      if (b.Min && v < *b.Min) return beyond("below the minimum", *b.Min);
      if (b.Max && v > *b.Max) return beyond("above the maximum", *b.Max);
    }
  }
  // The resulting Args holds only declared values in normalised form, plus any defaults that were
  // filled in.
  return Args(std::move(args));
}

}  // namespace ovrin::pluginsdk
