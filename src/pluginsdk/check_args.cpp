// The argument checker: the reading of texts by the declared type, the checks, and the
// suggestions for names that are nearly right.
#include "pluginsdk/check_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/strings.h"

namespace ovrin::pluginsdk {
namespace {

using Kind = ArgProblem::Kind;

// A value shown in a message is cut here: a model or a person needs to recognise it, not to read
// a megabyte of it back.
constexpr size_t kShownBytes = 64;

Error Problem(Kind kind, const std::string& param, std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<ArgProblem>(kind, param));
}

std::string Shown(const json::Value& v) {
  if (v.is_string()) return Quote(v.get_ref<const std::string&>());
  auto text = json::Marshal(v);
  std::string s = text.ok() ? std::move(*text) : std::string("?");
  if (s.size() > kShownBytes) {
    // Cut at a character boundary: the message is UTF-8 text.
    size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    s += "...";
  }
  return s;
}

Error Expected(const std::string& param, std::string_view what, const json::Value& got) {
  return Problem(Kind::kType, param, param + ": expected " + std::string(what) + ", got " + Shown(got));
}

Error BeyondRange(const std::string& param, const json::Value& got, std::string_view of) {
  return Problem(Kind::kRange, param,
                 param + ": " + Shown(got) + " is beyond the range of " + std::string(of));
}

bool NotGiven(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

Result<json::Value> IntegerFromText(const std::string& param, const json::Value& v) {
  std::string_view digits = TrimSpace(v.get_ref<const std::string&>());
  // One sign at most: from_chars takes the minus itself, so "+-3" must not get past here.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || end != digits.data() + digits.size()) {
    return Expected(param, "an integer", v);
  }
  if (ec == std::errc::result_out_of_range) return BeyondRange(param, v, "a 64-bit integer");
  if (ec != std::errc()) return Expected(param, "an integer", v);
  return json::Value(value);
}

Result<json::Value> Integer(const std::string& param, json::Value v) {
  // Unsigned first: an unsigned value is an "integer" to the JSON library too.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return BeyondRange(param, v, "a 64-bit integer");
    }
    return json::Value(v.get<int64_t>());
  }
  if (v.is_number_integer()) return v;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return Expected(param, "an integer", v);
    // 2^63 is the first double past the range; every double below it converts exactly.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return BeyondRange(param, v, "a 64-bit integer");
    }
    return json::Value(static_cast<int64_t>(d));
  }
  if (v.is_string()) return IntegerFromText(param, v);
  return Expected(param, "an integer", v);
}

// A decimal number: sign, digits with an optional fraction, an optional exponent. No hexadecimal,
// no inf or nan: what a person means by a number, and what JSON can carry.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

Result<json::Value> Number(const std::string& param, json::Value v) {
  if (v.is_number()) return v;
  if (!v.is_string()) return Expected(param, "a number", v);
  std::string_view s = TrimSpace(v.get_ref<const std::string&>());
  if (!IsDecimalNumber(s)) return Expected(param, "a number", v);
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return BeyondRange(param, v, "a number");
  }
  return json::Value(value);
}

Result<json::Value> Boolean(const std::string& param, json::Value v) {
  if (v.is_boolean()) return v;
  if (v.is_string()) {
    const std::string word = AsciiLowercase(TrimSpace(v.get_ref<const std::string&>()));
    for (const char* yes : {"true", "yes", "on", "y", "1"}) {
      if (word == yes) return json::Value(true);
    }
    for (const char* no : {"false", "no", "off", "n", "0"}) {
      if (word == no) return json::Value(false);
    }
  }
  return Expected(param, "true or false", v);
}

std::string ItemsType(const ToolParam& p) {
  const auto it = p.Items.find("type");
  return it != p.Items.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

Result<json::Value> Array(const ToolParam& p, json::Value v) {
  const std::string items = ItemsType(p);
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (auto parsed = json::Parse(text); parsed.ok() && parsed->is_array()) {
      v = std::move(*parsed);
    } else if (items == "string") {
      // A list of texts may be written as a,b,c, as the plugins of this tree accept it.
      json::Value list = json::Value::array();
      std::string_view rest = text;
      for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view piece = TrimSpace(rest.substr(0, comma));
        if (!piece.empty()) list.push_back(std::string(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return list;
    } else {
      return Expected(p.Name, "a JSON list such as [1,2]", v);
    }
  } else if (!v.is_array()) {
    return Expected(p.Name, "a list", v);
  }
  if (items == "integer" || items == "number" || items == "boolean" || items == "string" ||
      items == "object" || items == "array") {
    ToolParam element{.Type = items};
    size_t i = 0;
    for (json::Value& e : v) {
      element.Name = p.Name + "[" + std::to_string(i++) + "]";
      ASSIGN_OR_RETURN(e, CheckArgValue(element, std::move(e)));
    }
  }
  return v;
}

Result<json::Value> Object(const std::string& param, json::Value v) {
  if (v.is_object()) return v;
  if (v.is_string()) {
    auto parsed = json::Parse(v.get_ref<const std::string&>());
    if (parsed.ok() && parsed->is_object()) return std::move(*parsed);
    return Expected(param, "a JSON object such as {\"key\": \"value\"}", v);
  }
  return Expected(param, "an object", v);
}

Result<void> InEnum(const ToolParam& p, const json::Value& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (auto t = json::Marshal(v); t.ok()) {
    text = std::move(*t);
  }
  if (std::find(p.Enum.begin(), p.Enum.end(), text) != p.Enum.end()) return Ok();
  std::string msg = p.Name + ": " + Shown(v) + " is not one of ";
  for (size_t i = 0; i < p.Enum.size(); ++i) msg += (i ? ", " : "") + p.Enum[i];
  if (auto near = Suggest(text, p.Enum)) msg += "; did you mean " + *near + "?";
  return Problem(Kind::kEnum, p.Name, std::move(msg));
}

const ToolParam* FindParam(const std::vector<ToolParam>& params, std::string_view name) {
  for (const ToolParam& p : params) {
    if (!p.Name.empty() && p.Name == name) return &p;
  }
  return nullptr;
}

Error UnknownName(const std::vector<ToolParam>& params, const std::string& name,
                  std::string_view tool) {
  std::vector<std::string> names;
  for (const ToolParam& p : params) {
    if (!p.Name.empty()) names.push_back(p.Name);
  }
  std::string msg = tool.empty() ? "unknown parameter " + Quote(name)
                                 : std::string(tool) + " has no parameter " + Quote(name);
  if (names.empty()) {
    msg += "; it takes none";
  } else if (auto near = Suggest(name, names)) {
    msg += "; did you mean " + *near + "?";
  } else {
    msg += "; its parameters:";
    for (const auto& n : names) msg += " " + n;
  }
  return Problem(Kind::kUnknown, name, std::move(msg));
}

// Damerau-Levenshtein distance (adjacent transpositions count as one edit), byte-wise.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const ArgProblem* ArgProblemOf(const Error& err) { return err.detail<ArgProblem>(); }

Result<json::Value> CheckArgValue(const ToolParam& p, json::Value value) {
  Result<json::Value> out = Error("unreachable");
  if (p.Type == "integer") {
    out = Integer(p.Name, std::move(value));
  } else if (p.Type == "number") {
    out = Number(p.Name, std::move(value));
  } else if (p.Type == "boolean") {
    out = Boolean(p.Name, std::move(value));
  } else if (p.Type == "array") {
    out = Array(p, std::move(value));
  } else if (p.Type == "object") {
    out = Object(p.Name, std::move(value));
  } else if (p.Type == "string") {
    out = value.is_string() ? Result<json::Value>(std::move(value))
                            : Result<json::Value>(Expected(p.Name, "a string", value));
  } else {
    out = std::move(value);
  }
  if (out.ok() && !p.Enum.empty()) RETURN_IF_ERROR(InEnum(p, *out));
  return out;
}

std::optional<Error> CheckArgNames(const std::vector<ToolParam>& params, const json::Object& args,
                                   std::string_view tool) {
  for (const auto& [name, value] : args) {
    if (FindParam(params, name) == nullptr) return UnknownName(params, name, tool);
  }
  return std::nullopt;
}

Result<json::Object> CheckArgs(const std::vector<ToolParam>& params, json::Object args,
                               const ArgCheckOptions& options) {
  if (auto unknown = CheckArgNames(params, args, options.tool)) return *unknown;
  for (const ToolParam& p : params) {
    if (p.Name.empty()) continue;
    const auto it = args.find(p.Name);
    if (it == args.end() || NotGiven(it->second)) {
      if (options.required && p.Required && !p.Default) {
        return Problem(Kind::kMissing, p.Name, p.Name + ": required but not given");
      }
      continue;
    }
    ASSIGN_OR_RETURN(it->second, CheckArgValue(p, std::move(it->second)));
  }
  return args;
}

std::optional<std::string> Suggest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  if (word.empty()) return std::nullopt;
  std::optional<std::string> best;
  size_t best_distance = 0;
  // Up to a third of the word may be wrong (at least one byte, at most three): closer than that
  // a suggestion helps; further, it is a guess that misleads.
  const size_t allowed = std::clamp<size_t>(word.size() / 3, 1, 3);
  for (const std::string& c : candidates) {
    // A missing or extra prefix ("list_projects" for "plotra_list_projects") is one step.
    const bool affix = word.size() >= 3 && c.size() > word.size() &&
                       (c.compare(c.size() - word.size(), word.size(), word) == 0 ||
                        c.compare(0, word.size(), word) == 0);
    // The distance is at least the difference in length: a word that differs by more is too far
    // without being measured, which keeps a megabyte-long name from costing a table of its size.
    const size_t apart = word.size() > c.size() ? word.size() - c.size() : c.size() - word.size();
    if (!affix && apart > allowed) continue;
    const size_t distance = affix ? 1 : EditDistance(word, c);
    if (distance > allowed) continue;
    if (!best || distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace ovrin::pluginsdk
