// Argument coercion: loosely typed tool arguments checked against a tool's declared parameters,
// given their defaults and converted to the declared types; plus the tolerant readers that the
// operations, the payload checks and the configuration use.
//
// Agents send numbers as text, flags as "yes", lists as comma-separated text or as JSON inside a
// text. Every refusal is an Error whose text is shown to the agent as is, so the Chinese texts
// below are part of the contract ("%s" is the parameter's name):
//   "缺少参数: %s"          required parameter missing (also requireInt on a non-integer)
//   "%s 必须是整数"          "%s 必须是数字"          "%s 必须是布尔值"
//   "%s 必须是数组"          "%s 必须是 JSON 数组"     (text that is neither JSON nor splittable)
//   "%s 必须是对象"          "%s 必须是 JSON 对象"     "%s 不能为空对象"
//   "invalid integer: %s"   filled with the offending text as received, before trimming
//
// Numbers: values read from outside are doubles, values the plugin makes are int64; every rule
// treats both alike. A number outside the int64 range, infinities, NaN and hexadecimal or named
// floating-point texts ("inf", "0x1p3") never convert to a number or an integer.
//
// Everything here is pure (no state, no logging) and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/strings.h"
#include "pluginsdk/tool_param.h"

namespace ovrin::plotra {

using pluginsdk::ToolParam;

// ---- Conversion of a whole argument object ----------------------------------------------------

// Builds the payload of a tool call: for each parameter in order, an argument that is absent,
// null or exactly "" counts as missing; a missing required parameter without a default fails with
// "缺少参数: <name>"; a missing parameter with a default gets the default unconverted; a present
// argument is converted with coerceValue. Undeclared arguments are dropped. `args` may be null
// (no arguments). The first error ends the call; `args` is never changed.
// A Default that holds JSON null counts as no default: storing null would give the invoke nothing
// it could use, and the host's own encoding does not tell a null default from none.
Result<json::Object> coercePayload(const json::Object* args, const std::vector<ToolParam>& params);
// The same, taking the arguments over: a list or an object that needs no conversion moves into
// the payload instead of being copied (the arguments of a call can be millions of values). What
// is left of `args` afterwards is unspecified; free it with pluginsdk::disposeValue.
Result<json::Object> coercePayload(json::Object&& args, const std::vector<ToolParam>& params);

// Converts one present value by the parameter's exact Type: "integer" -> int64, "number" ->
// double, "boolean", "array", "object"; any other type gives the generic text form and never fails.
Result<json::Value> coerceValue(const json::Value& value, const ToolParam& param);

// Number: truncated toward zero. Text: parseIntFlexible (its error is returned unchanged).
// Anything else: "<name> 必须是整数".
Result<int64_t> coerceInteger(const json::Value& value, std::string_view name);
// Number: as a double. Text: trimmed decimal floating-point number. Else "<name> 必须是数字".
Result<double> coerceNumber(const json::Value& value, std::string_view name);
// Boolean: itself. Number: true when not zero. Text: see boolFromText. Else "<name> 必须是布尔值".
Result<bool> coerceBoolean(const json::Value& value, std::string_view name);
// List: unchanged (elements are not converted). Text: blank gives []; JSON text must be a list;
// other text is split at "," (pieces trimmed, empty pieces dropped) only when
// param.Items["type"] == "string", else "<name> 必须是 JSON 数组".
Result<json::Array> coerceArray(const json::Value& value, const ToolParam& param);
// Object: unchanged. Text: must be non-blank ("<name> 不能为空对象"), JSON ("<name> 必须是 JSON
// 对象") and an object ("<name> 必须是对象").
Result<json::Object> coerceObject(const json::Value& value, std::string_view name);

// Trimmed "[+-]digits" gives that integer; else a trimmed decimal floating-point text (fraction
// and exponent allowed) truncated toward zero ("12.7" -> 12, "1e3" -> 1000); else the error
// "invalid integer: <text as received>".
Result<int64_t> parseIntFlexible(std::string_view text);

// ---- Tolerant readers (never fail) -------------------------------------------------------------

// Text by parseIntFlexible, number truncated toward zero; nullopt for anything else.
std::optional<int64_t> asInt(const json::Value& v);
// Text trimmed and read as a decimal floating-point number, or a number; nullopt otherwise.
std::optional<double> asFloat(const json::Value& v);
// Boolean, or text by the boolean words; numbers are NOT accepted. nullopt otherwise.
std::optional<bool> asBool(const json::Value& v);
// Null -> "", text unchanged, anything else its generic text form.
std::string asString(const json::Value& v);
// A list -> each element as text (text unchanged, null as "", others their generic text form);
// not a list -> nullopt.
std::optional<std::vector<std::string>> asStringSlice(const json::Value& v);
// A list -> its object elements in order (others dropped; may be empty); not a list -> nullopt.
std::optional<std::vector<json::Object>> asMapSlice(const json::Value& v);

// ---- Payload accessors ------------------------------------------------------------------------

// asInt of payload[key]; when it does not convert (absent, null, bad text, ...) the error
// "缺少参数: <key>".
Result<int64_t> requireInt(const json::Object& payload, std::string_view key);
// Absent or null -> nullopt; otherwise asInt / asFloat (nullopt when it does not convert).
std::optional<int64_t> optIntPtr(const json::Object& payload, std::string_view key);
std::optional<double> optFloatPtr(const json::Object& payload, std::string_view key);
// Absent or null -> def; otherwise asBool, or def when it does not convert.
bool optBool(const json::Object& payload, std::string_view key, bool def);

// ---- Text helpers shared by the plugin ----------------------------------------------------------

// The generic ("%v") text form: text unchanged, "true"/"false", integers in decimal, doubles by
// json::FormatGeneral ("1e+06", "2.5", "0.0001"; NaN, "+Inf", "-Inf"), lists as "[a b]", objects as
// "map[k:v k2:v2]" with keys in ascending order, null (only met inside lists and objects) as
// "<nil>".
std::string genericText(const json::Value& v);

// The boolean words, after trimming and ASCII lower-casing: "1" "y" "on" "yes" "true" -> true,
// "0" "n" "no" "off" "false" -> false, anything else nullopt.
std::optional<bool> boolFromText(std::string_view text);

}  // namespace ovrin::plotra
