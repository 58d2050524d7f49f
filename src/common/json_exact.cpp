// Numbers read exactly from a document's text, for the few fields that a double cannot carry.
//
// The generic reader keeps every number as a double by design (what is echoed must be written back
// as the host wrote it), so instead of a second kind of number in the tree these go back to the
// text: a structural walk finds the member's literal, and the literal is read as an exact decimal.

#include <charconv>
#include <climits>
#include <string>

#include "common/json.h"

namespace ovrin::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

size_t SkipDigits(std::string_view t, size_t i) {
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i;
}

// Every walk below relies on `t` being a document that Parse accepted; on anything else it stops at
// the end of the text instead of running past it.

// Just past the string literal that opens at t[i].
size_t StringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Just past the value that starts at t[i].
size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = StringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// Whether the string literal `literal` (quotes included) reads as `name`. Escapes and bytes that
// Parse would replace are left to Parse itself, so the two can never disagree.
bool NameIs(std::string_view literal, std::string_view name) {
  const std::string_view inner = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  bool plain = true;
  for (const char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return inner == name;
  auto decoded = Parse(literal);
  return decoded.ok() && decoded->is_string() && decoded->get_ref<const std::string&>() == name;
}

// The value of the last member `name` of the object whose text is `t`.
std::optional<std::string_view> LastMember(std::string_view t, std::string_view name) {
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = SkipSpace(t, i + 1);
  std::optional<std::string_view> found;
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = StringEnd(t, i);
    const std::string_view key = t.substr(i, key_end - i);
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = SkipSpace(t, i + 1);
    const size_t value_end = ValueEnd(t, i);
    if (NameIs(key, name)) found = t.substr(i, value_end - i);
    i = SkipSpace(t, value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipSpace(t, i + 1);
  }
  return found;
}

}  // namespace

std::optional<std::string_view> MemberText(std::string_view text,
                                           std::initializer_list<std::string_view> path) {
  std::optional<std::string_view> at = text;
  for (const std::string_view name : path) {
    at = LastMember(*at, name);
    if (!at) return std::nullopt;
  }
  return at;
}

std::vector<std::pair<std::string_view, std::string_view>> MemberTexts(std::string_view t) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return members;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t name_end = StringEnd(t, i);
    const std::string_view name = t.substr(i, name_end - i);
    i = SkipSpace(t, name_end);
    if (i >= t.size() || t[i] != ':') break;
    i = SkipSpace(t, i + 1);
    const size_t value_end = ValueEnd(t, i);
    members.emplace_back(name, t.substr(i, value_end - i));
    i = SkipSpace(t, value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipSpace(t, i + 1);
  }
  return members;
}

std::optional<uint64_t> ExactUint64(std::string_view s) {
  size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  const size_t int_start = i;
  i = SkipDigits(s, i);
  const std::string_view int_digits = s.substr(int_start, i - int_start);
  if (int_digits.empty()) return std::nullopt;
  std::string_view frac_digits;
  if (i < s.size() && s[i] == '.') {
    const size_t start = ++i;
    i = SkipDigits(s, i);
    frac_digits = s.substr(start, i - start);
    if (frac_digits.empty()) return std::nullopt;
  }
  // Saturated far beyond any digit count a text can have, so the sign of the sum below stays right.
  constexpr long long kExponentCap = LLONG_MAX / 4;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    i = SkipDigits(s, i);
    if (i == start) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, exponent);
    if (ec == std::errc::result_out_of_range || exponent > kExponentCap) exponent = kExponentCap;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // The value is digits * 10^scale.
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits).append(frac_digits);
  long long scale = exponent - static_cast<long long>(frac_digits.size());
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;  // zero in any spelling, "-0" included
  if (negative) return std::nullopt;
  const size_t last = digits.find_last_not_of('0');
  scale += static_cast<long long>(digits.size() - 1 - last);
  digits = digits.substr(first, last + 1 - first);
  if (scale < 0) return std::nullopt;  // a fraction is left
  if (static_cast<long long>(digits.size()) + scale > 20) return std::nullopt;
  digits.append(static_cast<size_t>(scale), '0');
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace ovrin::json
