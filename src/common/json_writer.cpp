// The JSON writer. Its output must be byte-for-byte what Go's encoding/json writes for the same
// data (the host and the service compare and store our text), so escaping and number layout
// follow Go's rules rather than nlohmann's dump().

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"

namespace ovrin::json {
namespace {

// How each byte is written inside a string literal: 0 = as it is, 'u' = \u00XX, '8' = start of
// a multi-byte sequence (checked, and U+2028/U+2029 escaped), anything else = backslash and
// that character.
struct EscapeTable {
  char action[256];
  constexpr EscapeTable() : action() {
    for (int c = 0; c < 0x20; ++c) action[c] = 'u';
    Set('\b', 'b');
    Set('\f', 'f');
    Set('\n', 'n');
    Set('\r', 'r');
    Set('\t', 't');
    Set('"', '"');
    Set('\\', '\\');
    // HTML-significant characters, so the text can be embedded in a page unchanged.
    Set('<', 'u');
    Set('>', 'u');
    Set('&', 'u');
    for (int c = 0x80; c < 0x100; ++c) action[c] = '8';
  }
  // By unsigned byte value: a char index would be negative for bytes from 0x80 on.
  constexpr void Set(char c, char how) { action[static_cast<unsigned char>(c)] = how; }
};
constexpr EscapeTable kEscape;

constexpr char kHexDigits[] = "0123456789abcdef";

// Shortest round-trip digits of a finite, nonzero |v|: digits[0..count) with the decimal point
// after the first digit, times 10^exp10.
struct Decimal {
  char digits[24];
  int count;
  int exp10;
  bool negative;
};

Decimal ShortestDigits(double v) {
  char buf[40];
  // Scientific form without a precision is the shortest form that reads back to v: d.ddde±x.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d{};
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp10 = neg_exp ? -e : e;
  return d;
}

// digits laid out without exponent.
char* PlainLayout(const Decimal& d, char* out) {
  if (d.negative) *out++ = '-';
  if (d.exp10 < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -d.exp10 - 1; ++i) *out++ = '0';
    std::memcpy(out, d.digits, d.count);
    return out + d.count;
  }
  const int int_digits = d.exp10 + 1;
  if (d.count <= int_digits) {
    std::memcpy(out, d.digits, d.count);
    out += d.count;
    for (int i = d.count; i < int_digits; ++i) *out++ = '0';
    return out;
  }
  std::memcpy(out, d.digits, int_digits);
  out += int_digits;
  *out++ = '.';
  std::memcpy(out, d.digits + int_digits, d.count - int_digits);
  return out + (d.count - int_digits);
}

// d.ddde±x with at least min_exp_digits exponent digits.
char* ExponentLayout(const Decimal& d, char* out, int min_exp_digits) {
  if (d.negative) *out++ = '-';
  *out++ = d.digits[0];
  if (d.count > 1) {
    *out++ = '.';
    std::memcpy(out, d.digits + 1, d.count - 1);
    out += d.count - 1;
  }
  *out++ = 'e';
  *out++ = d.exp10 < 0 ? '-' : '+';
  const int e = d.exp10 < 0 ? -d.exp10 : d.exp10;
  char tmp[8];
  int n = 0;
  for (int x = e; x > 0 || n == 0; x /= 10) tmp[n++] = static_cast<char>('0' + x % 10);
  for (int i = n; i < min_exp_digits; ++i) *out++ = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// Writes the JSON number form of a finite v into out (at least 32 bytes); returns the end.
char* FormatNumberTo(double v, char* out) {
  if (v == 0) {
    if (std::signbit(v)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  const double a = std::fabs(v);
  // Whole numbers below 2^53 are their own shortest form; most numbers in real documents (ids,
  // counts, page numbers) take this path and skip the digit search.
  if (a < 9007199254740992.0 && v == std::trunc(v)) {
    return std::to_chars(out, out + 32, static_cast<int64_t>(v)).ptr;
  }
  const Decimal d = ShortestDigits(v);
  if (a < 1e-6 || a >= 1e21) return ExponentLayout(d, out, 1);
  return PlainLayout(d, out);
}

const char* NonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&out, &run](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  while (p < end) {
    const char action = kEscape.action[*p];
    if (action == 0) {
      ++p;
      continue;
    }
    if (action == '8') {
      // Text in Chinese is long runs of three-byte sequences: stay in this loop for the run.
      size_t n;
      while ((n = internal::Utf8SequenceLength(p, end)) != 0 &&
             !(n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))) {
        p += n;
        if (p == end || *p < 0x80) break;
      }
      if (p == end || *p < 0x80) continue;
      if (n == 0) {
        flush(p);
        out.append("\\ufffd");
        run = ++p;
      } else {
        // Line and paragraph separators end a line in JavaScript source.
        flush(p);
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        run = p += 3;
      }
      continue;
    }
    flush(p);
    if (action == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[*p >> 4], kHexDigits[*p & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', action};
      out.append(esc, 2);
    }
    run = ++p;
  }
  flush(p);
  out.push_back('"');
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return NonFiniteName(v);
  char buf[64];
  return std::string(buf, FormatNumberTo(v, buf));
}

std::string FormatGeneral(double v) {
  if (!std::isfinite(v)) return NonFiniteName(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Decimal d = ShortestDigits(v);
  char buf[64];
  char* end = d.exp10 >= -4 && d.exp10 < 6 ? PlainLayout(d, buf) : ExponentLayout(d, buf, 2);
  return std::string(buf, end);
}

// ---- Writer ------------------------------------------------------------------------------

Writer::Writer(std::string* out, bool indent) : out_(out), indent_(indent) {}

void Writer::NewLine() {
  out_->push_back('\n');
  out_->append(2 * has_element_.size(), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_->push_back(',');
  has_element_.back() = true;
  if (indent_) NewLine();
}

void Writer::RawValue(std::string_view json_text) {
  BeforeValue();
  out_->append(json_text);
}

void Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  has_element_.push_back(false);
}

void Writer::EndObject() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (indent_ && had) NewLine();
  out_->push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  has_element_.push_back(false);
}

void Writer::EndArray() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (indent_ && had) NewLine();
  out_->push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(*out_, key);
  if (indent_) {
    out_->append(": ", 2);
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(*out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!error_) error_ = Error(std::string("json: unsupported value: ") + NonFiniteName(v));
    out_->append("null");
    return;
  }
  char buf[64];
  out_->append(buf, FormatNumberTo(v, buf));
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_->append("null");
}

void Writer::Value(const json::Value& root) {
  // Iterative, so that a value as deep as the reader allows cannot exhaust the stack.
  struct Open {
    const json::Value* container;
    Object::const_iterator member;
    Array::const_iterator element;
  };
  std::vector<Open> stack;

  // Writes a scalar, or opens a container and leaves it on the stack.
  auto start = [this, &stack](const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::object: {
        const Object& obj = v.get_ref<const Object&>();
        BeginObject();
        if (obj.empty()) {
          EndObject();
        } else {
          stack.push_back(Open{&v, obj.begin(), {}});
        }
        break;
      }
      case json::Value::value_t::array: {
        const Array& arr = v.get_ref<const Array&>();
        BeginArray();
        if (arr.empty()) {
          EndArray();
        } else {
          stack.push_back(Open{&v, {}, arr.begin()});
        }
        break;
      }
      case json::Value::value_t::string:
        String(v.get_ref<const std::string&>());
        break;
      case json::Value::value_t::boolean:
        Bool(v.get<bool>());
        break;
      case json::Value::value_t::number_integer:
        Int(v.get<int64_t>());
        break;
      case json::Value::value_t::number_unsigned:
        Uint(v.get<uint64_t>());
        break;
      case json::Value::value_t::number_float:
        Double(v.get<double>());
        break;
      case json::Value::value_t::null:
        Null();
        break;
      case json::Value::value_t::binary:
      case json::Value::value_t::discarded:
        // Never produced by the reader; nothing in JSON corresponds to them.
        if (!error_) error_ = Error("json: unsupported type: " + std::string(v.type_name()));
        Null();
        break;
    }
  };

  start(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.container->is_object()) {
      if (top.member == top.container->get_ref<const Object&>().end()) {
        stack.pop_back();
        EndObject();
        continue;
      }
      const auto& [key, value] = *top.member++;
      Key(key);
      start(value);  // may grow the stack; top is not used after this
    } else {
      if (top.element == top.container->get_ref<const Array&>().end()) {
        stack.pop_back();
        EndArray();
        continue;
      }
      start(*top.element++);
    }
  }
}

Result<void> Writer::status() const {
  if (error_) return *error_;
  return Ok();
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  Writer w(&out);
  w.Value(v);
  if (auto st = w.status(); !st) return st.error();
  return out;
}

Result<std::string> MarshalIndent(const Value& v) {
  std::string out;
  Writer w(&out, /*indent=*/true);
  w.Value(v);
  if (auto st = w.status(); !st) return st.error();
  return out;
}

}  // namespace ovrin::json
