// Argument coercion and the tolerant readers.
#include "plotra/coerce.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/strings.h"

namespace ovrin::plotra {
namespace {

// ---- White space ---------------------------------------------------------------------------------

// ---- Numbers -------------------------------------------------------------------------------------

// Double -> int64 truncated toward zero; nullopt outside the int64 range or for NaN, where the
// C++ conversion would be undefined.
std::optional<int64_t> truncToInt64(double d) {
  // NaN and infinities are refused first: NaN fails both comparisons below, so the range check
  // alone would let it reach the cast.
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exact as a double; every double below it and at least -2^63 fits.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  // Truncation goes toward zero: -3.9 gives -3, and 1e19 (above 2^63, about 9.22e18) has already
  // been refused.
  return static_cast<int64_t>(t);
}

// A JSON number as int64 (truncated); nullopt for non-numbers and out-of-range values.
std::optional<int64_t> numberToInt(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return v.get<int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      // An unsigned value above the int64 maximum, such as 2^63, has no int64 form and is refused
      // rather than wrapped to a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case json::Value::value_t::number_float:
      // Floats are truncated: 12.7 gives 12, -0.5 gives 0, and 1e300 gives nullopt.
      return truncToInt64(v.get<double>());
    default:
      return std::nullopt;
  }
}

// Every caller checks is_number first, so the default branch only sees floats. An unsigned value
// above 2^53 is rounded to the nearest double.
double numberToDouble(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    default:
      return v.get<double>();
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[+-]digits" only.
bool isDecimalInteger(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // An empty text or a lone sign such as "+" has no digits, so it is not an integer.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

// Returns the first index at or after i that is not a digit; returns i itself when s[i] is not a
// digit.
size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// The decimal exponent of the leading significant digit of a decimal text that from_chars has
// reported out of range, which tells an overflow (>= 0: the value is at least 1) from an underflow.
// `mantissa` is digits with at most one '.', `exponent` the text after 'e' (possibly empty). The
// digit run and the exponent are both unbounded in length, so neither is capped below the other:
// the exponent saturates only far beyond any length a text can have.
long long leadingExponent(std::string_view mantissa, std::string_view exponent) {
  // With no '.', find gives npos and min clamps it to the end, so every digit counts as part of
  // the integer side.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t lead = mantissa.find_first_not_of("0.");
  // Only zeros: from_chars reads them as zero and never reports a range error; say "underflow".
  if (lead == std::string_view::npos) return -1;
  // For "123.4", point is 3 and lead is 0, so the position is 2 (1.234e2). For "0.005", point is 1
  // and lead is 4, so the position is -3 (5e-3).
  const long long position = lead < point ? static_cast<long long>(point - lead - 1)
                                          : -static_cast<long long>(lead - point);
  // Saturating at a quarter of the long long maximum leaves room to add position without
  // overflowing.
  constexpr long long kCap = std::numeric_limits<long long>::max() / 4;
  long long e = 0;
  if (!exponent.empty()) {
    const bool negative = exponent.front() == '-';
    const std::string_view digits =
        exponent.front() == '+' || exponent.front() == '-' ? exponent.substr(1) : exponent;
    // parseDecimalFloat has already checked that digits is a non-empty decimal run, so the only
    // failure here is a range overflow, which saturates.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), e);
    if (ec == std::errc::result_out_of_range || e > kCap) e = kCap;
    if (negative) e = -e;
  }
  // "1.5" with exponent "400" gives 0 + 400, which is not negative, so it is an overflow. "0.001"
  // with "-400" gives -3 - 400, an underflow.
  return position + e;
}

// A decimal floating-point text: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
// Anything else (hexadecimal, "inf", "nan", digit separators) is refused on purpose, so that
// the accepted forms do not depend on the C library's locale or extensions. The value is what
// from_chars makes of it (correctly rounded, however long the digit run). A value too large for a
// double is refused; one too small becomes zero.
std::optional<double> parseDecimalFloat(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const size_t mantissa_start = i;
  i = skipDigits(s, i);
  // Digits are counted on both sides of the point, so "5." and ".5" pass while ".", "+" and "" are
  // refused.
  size_t digit_count = i - mantissa_start;
  if (i < s.size() && s[i] == '.') {
    const size_t frac_start = ++i;
    i = skipDigits(s, i);
    digit_count += i - frac_start;
  }
  if (digit_count == 0) return std::nullopt;
  // The mantissa excludes the sign and the exponent; leadingExponent needs only digits and the
  // point.
  const std::string_view mantissa = s.substr(mantissa_start, i - mantissa_start);
  std::string_view exponent;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const size_t exp_start = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digits_start = i;
    i = skipDigits(s, i);
    // An 'e' must be followed by at least one digit: "1e" and "1e+" are refused.
    if (i == digits_start) return std::nullopt;
    exponent = s.substr(exp_start, i - exp_start);
  }
  // Any trailing text, including inner or trailing spaces, refuses the whole text; callers trim
  // before calling.
  if (i != s.size()) return std::nullopt;

  // from_chars takes no leading '+'; the sign is applied afterwards.
  const std::string_view body = s.substr(mantissa_start);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                         std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // A range error is split by the leading exponent. "1e-400" (position -400) becomes a zero that
    // keeps the text's sign; "1e400" (position 400) is refused.
    if (leadingExponent(mantissa, exponent) < 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  // After the grammar check, from_chars should consume all of body; anything short of that, or a
  // non-finite result, is still refused.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}


// Builds "<name> <what>", the form the header lists, e.g. "count 必须是整数".
Error named(std::string_view name, std::string_view what) {
  std::string text(name);
  text += ' ';
  text += what;
  return Error(std::move(text));
}

Error missing(std::string_view name) { return Error("缺少参数: " + std::string(name)); }

void appendGeneric(std::string& out, const json::Value& v);

// NaN and the infinities are spelt out here, so json::FormatGeneral is only ever handed finite
// values.
void appendGenericDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    out += json::FormatGeneral(d);
  }
}

// Recurses into lists and objects, so nested values take the same form. Text inside a list is
// appended without quotes: [1,"a",null] gives "[1 a <nil>]".
void appendGeneric(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      break;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::Value::value_t::number_float:
      appendGenericDouble(out, v.get<double>());
      break;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const json::Array&>()) {
        if (!first) out += ' ';
        first = false;
        appendGeneric(out, e);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      // Entries are written in json::Object's own iteration order; {"b":true} gives "map[b:true]".
      for (const auto& [k, e] : v.get_ref<const json::Object&>()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendGeneric(out, e);
      }
      out += ']';
      break;
    }
    default:  // binary and discarded values never come from JSON text
      break;
  }
}

bool isMissing(const json::Value* v) {
  // Only null, a null pointer or exactly "" counts as missing. Whitespace-only text such as "  "
  // is present and goes on to conversion, where an integer parameter then fails.
  return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

}  // namespace

std::string genericText(const json::Value& v) {
  // Top-level text is returned as is. Top-level null gives "<nil>" here; asString handles null
  // itself before calling this.
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  appendGeneric(out, v);
  return out;
}

std::optional<bool> boolFromText(std::string_view text) {
  const std::string word = AsciiLowercase(TrimSpace(text));
  if (word == "1" || word == "y" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "n" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

Result<int64_t> parseIntFlexible(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // from_chars refuses a leading '+', so it is stripped: "+42" is read as "42". A '-' is accepted
  // by from_chars as is.
  if (isDecimalInteger(t)) {
    const bool has_plus = t.front() == '+';
    const std::string_view digits = has_plus ? t.substr(1) : t;
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A well-formed integer fails here only when it is out of int64 range, e.g.
    // "99999999999999999999". The float path is then skipped, because that value would not fit
    // either.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return value;
    // Out of range: the floating-point reading below cannot fit either.
  } else if (auto d = parseDecimalFloat(t)) {
    if (auto i = truncToInt64(*d)) return *i;
  }
  // The message carries the text as received, surrounding spaces included.
  return Error("invalid integer: " + std::string(text));
}

Result<int64_t> coerceInteger(const json::Value& value, std::string_view name) {
  if (value.is_number()) {
    // A number too large for int64 (e.g. 1e300) gets the named error, whereas bad text gets
    // parseIntFlexible's own "invalid integer" error.
    if (auto i = numberToInt(value)) return *i;
    return named(name, "必须是整数");
  }
  if (value.is_string()) return parseIntFlexible(value.get_ref<const std::string&>());
  return named(name, "必须是整数");
}

Result<double> coerceNumber(const json::Value& value, std::string_view name) {
  if (value.is_number()) return numberToDouble(value);
  if (value.is_string()) {
    if (auto d = parseDecimalFloat(TrimSpace(value.get_ref<const std::string&>()))) return *d;
  }
  return named(name, "必须是数字");
}

Result<bool> coerceBoolean(const json::Value& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>();
  // Any nonzero number is true, so 0.5 gives true; both 0 and -0.0 give false.
  if (value.is_number()) return numberToDouble(value) != 0;
  if (value.is_string()) {
    if (auto b = boolFromText(value.get_ref<const std::string&>())) return *b;
  }
  return named(name, "必须是布尔值");
}

Result<json::Array> coerceArray(const json::Value& value, const ToolParam& param) {
  // The list is copied whole; its elements are not converted against Items.
  if (value.is_array()) return value.get<json::Array>();
  if (!value.is_string()) return named(param.Name, "必须是数组");

  const std::string_view text = TrimSpace(value.get_ref<const std::string&>());
  // Blank text gives an empty list whatever the item type, unlike coerceObject, which refuses
  // blank text.
  if (text.empty()) return json::Array{};
  if (auto parsed = json::Parse(text); parsed.ok()) {
    // Valid JSON that is not a list, such as "5" or "{}", is refused even for string items;
    // splitting applies only to text that is not JSON at all.
    if (parsed->is_array()) return std::move(parsed->get_ref<json::Array&>());
    return named(param.Name, "必须是数组");
  }
  const auto type = param.Items.find("type");
  // Items["type"] must be the JSON string "string"; any other value or kind refuses splitting.
  const bool string_items =
      type != param.Items.end() && type->second.is_string() && type->second == "string";
  if (!string_items) return named(param.Name, "必须是 JSON 数组");

  json::Array pieces;
  std::string_view rest = text;
  // "a, b,,c," splits into "a", "b", "c": pieces are trimmed, and empty ones, including the one
  // after a trailing comma, are dropped.
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

Result<json::Object> coerceObject(const json::Value& value, std::string_view name) {
  if (value.is_object()) return value.get<json::Object>();
  if (!value.is_string()) return named(name, "必须是对象");

  const std::string_view text = TrimSpace(value.get_ref<const std::string&>());
  if (text.empty()) return named(name, "不能为空对象");
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return named(name, "必须是 JSON 对象");
  if (!parsed->is_object()) return named(name, "必须是对象");
  return std::move(parsed->get_ref<json::Object&>());
}

Result<json::Value> coerceValue(const json::Value& value, const ToolParam& param) {
  const std::string& type = param.Type;
  // Types are compared exactly and case-sensitively: "Integer" falls through to the generic text
  // form.
  if (type == "integer") {
    ASSIGN_OR_RETURN(auto r, coerceInteger(value, param.Name));
    return json::Value(r);
  }
  if (type == "number") {
    ASSIGN_OR_RETURN(auto r, coerceNumber(value, param.Name));
    return json::Value(r);
  }
  if (type == "boolean") {
    ASSIGN_OR_RETURN(auto r, coerceBoolean(value, param.Name));
    return json::Value(r);
  }
  if (type == "array") {
    ASSIGN_OR_RETURN(auto r, coerceArray(value, param));
    return json::Value(std::move(r));
  }
  if (type == "object") {
    ASSIGN_OR_RETURN(auto r, coerceObject(value, param.Name));
    return json::Value(std::move(r));
  }
  return json::Value(genericText(value));
}

namespace {

// The payload of coercePayload; `take(arg, param)` converts one present argument.
template <class Args, class Take>
Result<json::Object> buildPayload(Args* args, const std::vector<ToolParam>& params, Take take) {
  // Args is either const json::Object or json::Object, so one loop serves both coercePayload
  // overloads; take gets a const or a mutable reference to match.
  json::Object payload;
  for (const ToolParam& param : params) {
    auto* arg = args ? json::FindExact(*args, param.Name) : nullptr;
    // With a null args, every parameter is missing, so the call then succeeds only if no required
    // parameter lacks a default.
    if (isMissing(arg)) {
      const bool has_default = param.Default.has_value() && !param.Default->is_null();
      if (has_default) {
        // The default is stored unconverted: a default of "5" for an integer parameter stays text.
        payload[param.Name] = *param.Default;
      } else if (param.Required) {
        // The first missing required parameter ends the call, and the payload built so far is
        // discarded.
        return missing(param.Name);
      }
      // An optional parameter with no default is simply left out of the payload.
      continue;
    }
    ASSIGN_OR_RETURN(auto converted, take(*arg, param));
    payload[param.Name] = std::move(converted);
  }
  return payload;
}

}  // namespace

Result<json::Object> coercePayload(const json::Object* args, const std::vector<ToolParam>& params) {
  return buildPayload(args, params, [](const json::Value& arg, const ToolParam& param) {
    return coerceValue(arg, param);
  });
}

Result<json::Object> coercePayload(json::Object&& args, const std::vector<ToolParam>& params) {
  return buildPayload(&args, params, [](json::Value& arg, const ToolParam& param) {
    // A list or an object is taken as it is: coerceArray and coerceObject would return a copy.
    // Parameter names are distinct, so no argument is looked up again after being taken.
    if ((param.Type == "array" && arg.is_array()) || (param.Type == "object" && arg.is_object())) {
      // The Result is spelled out so both returns give the lambda one deduced return type. After
      // the move, the argument left in args holds a moved-from value.
      return Result<json::Value>(std::move(arg));
    }
    return coerceValue(arg, param);
  });
}

std::optional<int64_t> asInt(const json::Value& v) {
  if (v.is_number()) return numberToInt(v);
  if (v.is_string()) {
    auto r = parseIntFlexible(v.get_ref<const std::string&>());
    // The parse error is dropped; bad text simply gives nullopt.
    if (r.ok()) return *r;
  }
  return std::nullopt;
}

std::optional<double> asFloat(const json::Value& v) {
  if (v.is_number()) return numberToDouble(v);
  if (v.is_string()) return parseDecimalFloat(TrimSpace(v.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<bool> asBool(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Unlike coerceBoolean, numbers give nullopt here.
  if (v.is_string()) return boolFromText(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string asString(const json::Value& v) {
  // Null becomes "" only at this level. asStringSlice maps null elements to "", but nulls nested
  // deeper still print as "<nil>".
  if (v.is_null()) return {};
  return genericText(v);
}

std::optional<std::vector<std::string>> asStringSlice(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v.get_ref<const json::Array&>()) out.push_back(asString(e));
  return out;
}

std::optional<std::vector<json::Object>> asMapSlice(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<json::Object> out;
  for (const auto& e : v.get_ref<const json::Array&>()) {
    // Elements that are not objects are skipped: [{"a":1},2] gives one object, and a list holding
    // no objects gives an empty vector.
    if (e.is_object()) out.push_back(e.get<json::Object>());
  }
  return out;
}

Result<int64_t> requireInt(const json::Object& payload, std::string_view key) {
  if (const json::Value* v = json::FindExact(payload, key)) {
    // A present value that does not convert (e.g. "abc" or true) gets the same "缺少参数" error as an
    // absent key.
    if (auto i = asInt(*v)) return *i;
  }
  return missing(key);
}

std::optional<int64_t> optIntPtr(const json::Object& payload, std::string_view key) {
  const json::Value* v = json::FindExact(payload, key);
  // JSON null is treated the same as an absent key; a present value that fails to convert also
  // gives nullopt.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return asInt(*v);
}

std::optional<double> optFloatPtr(const json::Object& payload, std::string_view key) {
  const json::Value* v = json::FindExact(payload, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return asFloat(*v);
}

bool optBool(const json::Object& payload, std::string_view key, bool def) {
  const json::Value* v = json::FindExact(payload, key);
  if (v == nullptr || v->is_null()) return def;
  // A value that is present but is not a boolean or a boolean word, e.g. 1 or "maybe", falls back
  // to def.
  return asBool(*v).value_or(def);
}

}  // namespace ovrin::plotra
