// Checking a tool call's arguments against the parameters its tool declares, before anything is
// sent or run: the one implementation every host, bridge and plugin in the tree uses.
//
// The rules, by the declared type (ToolParam::Type):
//   "integer"  a whole number: a JSON number without a fraction (4 and 4.0 alike) within the
//              64-bit range, or a text of decimal digits with an optional sign and blanks around
//              ("4", " -3 ", "+4"); becomes an int64 value.
//   "number"   a JSON number, or a text holding a decimal number (sign, fraction, exponent; no
//              hexadecimal, inf or nan); a text becomes a double, a number stays as it was.
//   "boolean"  true or false, or one of the texts true/false, yes/no, on/off, y/n, 1/0 (any
//              letter case, blanks around); becomes a boolean.
//   "array"    a JSON list, or a text holding one; a text that is no JSON list is, for a list of
//              texts (items {"type":"string"}), split at commas (blank pieces dropped). When the
//              items name one of these types, each element follows its rules too ("scenes[1]").
//   "object"   a JSON object, or a text holding one.
//   "string"   a text.
//   any other  anything, unchanged (the tool reads it as it likes).
// A declared Enum admits only its entries (a text as it is, another value by its JSON text).
// An argument that is null or the empty text counts as not given, whatever the type, as the
// plugins of this tree read it: it is left as it is, unchecked, and a required parameter without
// a Default that is not given is a problem. A name no parameter declares is a problem.
//
// Problems are reported one at a time, the first found: undeclared names first (in the object's
// order), then the parameters in declared order. Each is an Error whose text names the parameter
// and what was wrong, and which carries an ArgProblem detail:
//   plotra_list_projects has no parameter "pgae"; did you mean page?      (kUnknown, with a tool)
//   unknown parameter "pgae"; did you mean page?                          (kUnknown, without)
//   project_id: required but not given                                    (kMissing)
//   project_id: expected an integer, got 1.5                              (kType)
//   page: expected an integer, got "x"
//   page: "99999999999999999999" is beyond the range of a 64-bit integer (kRange)
//   stage: "outlin" is not one of synopsis, outline; did you mean outline? (kEnum)
// A text is shown as Quote shows it; another value as its compact JSON, cut after 64 bytes.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "pluginsdk/tool_param.h"

namespace ovrin::pluginsdk {

// What a refused argument was refused for, and the name it concerns (the parameter's, or the
// undeclared name; "scenes[1]" for an element of a list).
struct ArgProblem : ErrorDetail {
  enum class Kind { kUnknown, kMissing, kType, kRange, kEnum };
  ArgProblem(Kind k, std::string p) : kind(k), param(std::move(p)) {}
  Kind kind;
  std::string param;
};

// The ArgProblem an error of CheckArgs or CheckArgValue carries, or nullptr.
const ArgProblem* ArgProblemOf(const Error& err);

struct ArgCheckOptions {
  // Named in the message about an undeclared name ("<tool> has no parameter ...").
  std::string_view tool;
  // Whether a required parameter that is not given is a problem. Off for a host that leaves that
  // to the plugin, whose own words for it a person then reads (plugin-host call).
  bool required = true;
};

// `args` checked against `params` (rules above): the same object with every given value of a
// declared type in its normalised form, or the first problem. Parameters without a name are
// ignored.
Result<json::Object> CheckArgs(const std::vector<ToolParam>& params, json::Object args,
                               const ArgCheckOptions& options = {});

// One given value (not null, not the empty text) checked against its parameter: its normalised
// form, or the problem (kType, kRange or kEnum).
Result<json::Value> CheckArgValue(const ToolParam& p, json::Value value);

// The first member of `args` that no parameter of `params` declares, as the kUnknown problem;
// nullopt when every name is declared.
std::optional<Error> CheckArgNames(const std::vector<ToolParam>& params, const json::Object& args,
                                   std::string_view tool = {});

// The closest of `candidates` to `word` (a small edit distance, at most a third of the word, or
// one name ending or starting with the other, as "list_projects" and "plotra_list_projects");
// nullopt when none is close.
std::optional<std::string> Suggest(std::string_view word,
                                   const std::vector<std::string>& candidates);

}  // namespace ovrin::pluginsdk
