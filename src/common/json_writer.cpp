// The JSON writer. Its output must be byte-for-byte what Go's encoding/json writes for the same
// data (the host and the service compare and store our text), so escaping and number layout
// follow Go's rules rather than nlohmann's dump().

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/strings.h"

namespace ovrin::json {
namespace {

// How each byte is written inside a string literal: 0 = as it is, 'u' = \u00XX, '8' = start of
// a multi-byte sequence (checked, and U+2028/U+2029 escaped), anything else = backslash and
// that character.
// The table for text already known to be valid UTF-8 marks only 0xE2 among the bytes above 0x7F:
// the lead byte of the two separators, the one multi-byte form that is escaped.
struct EscapeTable {
  char action[256];
  constexpr explicit EscapeTable(bool valid_utf8 = false) : action() {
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
    for (int c = 0x80; c < 0x100; ++c) action[c] = valid_utf8 && c != 0xE2 ? 0 : '8';
  }
  // By unsigned byte value: a char index would be negative for bytes from 0x80 on.
  constexpr void Set(char c, char how) { action[static_cast<unsigned char>(c)] = how; }
};
constexpr EscapeTable kEscape;
constexpr EscapeTable kEscapeValidUtf8(/*valid_utf8=*/true);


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

// Where quoted text goes: a string (Put appends) or nowhere (Put only counts).
struct StringSink {
  std::string* out;
  void Put(const char* p, size_t n) { out->append(p, n); }
  void Put(char c) { out->push_back(c); }
};
struct CountSink {
  size_t n = 0;
  void Put(const char*, size_t k) { n += k; }
  void Put(char) { ++n; }
};

// The first byte at or after p that may need more than copying (or a point less than 16 bytes
// before the end): sixteen bytes a step, where plain text is most of what a reply carries.
// Flagged are the bytes the table escapes and, unless the text is known to be valid UTF-8, every
// byte above 0x7F (which has to be checked), else only 0xE2 (the separators' lead byte).
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end,
                                      bool valid_utf8) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i separator_lead = _mm_set1_epi8(static_cast<char>(0xE2));
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, amp));
    // x <= 0x1F, unsigned: the larger of x and 0x1F is 0x1F.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
    hit = _mm_or_si128(hit, valid_utf8 ? _mm_cmpeq_epi8(x, separator_lead) : x);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  (void)end;
  (void)valid_utf8;
#endif
  return p;
}

// Writes s as a string literal with the escapes above. At level 1 the literal is itself the
// content of an enclosing literal, and every byte that level 0 would write is escaped once more:
// a backslash becomes \\ and a quote \". Only the two characters can occur in level-0 output
// besides plain ASCII and valid UTF-8, so the mapping is done per escape instead of per byte.
//
// With valid_utf8 the text is not checked again (a parser that validated it handed it out): only
// the separators among its multi-byte sequences are looked at, which lets long runs of Chinese
// text pass through the table loop at a byte a step.
template <class Sink, bool valid_utf8 = false>
void QuoteTo(Sink& sink, std::string_view s, int level) {
  const bool inner = level > 0;
  auto backslash = [&sink, inner] { sink.Put(inner ? "\\\\" : "\\", inner ? 2 : 1); };
  auto quote = [&sink, inner] { sink.Put(inner ? "\\\"" : "\"", inner ? 2 : 1); };
  quote();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&sink, &run](const unsigned char* upto) {
    if (upto != run) sink.Put(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  const EscapeTable& table = valid_utf8 ? kEscapeValidUtf8 : kEscape;
  while (p < end) {
    p = SkipPlain(p, end, valid_utf8);
    if (p == end) break;
    const char action = table.action[*p];
    if (action == 0) {
      ++p;
      continue;
    }
    if (valid_utf8 && action == '8') {
      if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush(p);
        backslash();
        sink.Put(p[2] == 0xA8 ? "u2028" : "u2029", 5);
        run = p += 3;
      } else {
        ++p;
      }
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
      flush(p);
      backslash();
      if (n == 0) {
        sink.Put("ufffd", 5);
        run = ++p;
      } else {
        // Line and paragraph separators end a line in JavaScript source.
        sink.Put(p[2] == 0xA8 ? "u2028" : "u2029", 5);
        run = p += 3;
      }
      continue;
    }
    flush(p);
    backslash();
    if (action == 'u') {
      const char esc[5] = {'u', '0', '0', kHexDigits[*p >> 4], kHexDigits[*p & 0xF]};
      sink.Put(esc, 5);
    } else if (inner && (action == '"' || action == '\\')) {
      // The escaped character is itself a quote or a backslash: escaped once more.
      sink.Put('\\');
      sink.Put(action);
    } else {
      sink.Put(action);
    }
    run = ++p;
  }
  flush(p);
  quote();
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  StringSink sink{&out};
  QuoteTo(sink, s, 0);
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

Writer::Writer(std::string* out, bool indent)
    : out_(out), start_(out != nullptr ? out->size() : 0), indent_(indent) {}

Writer::Writer(std::string* out, Pieces* pieces) : Writer(out) { pieces_ = pieces; }

void Writer::NextPiece(size_t upcoming) {
  if (pieces_->over) {
    out_ = nullptr;  // the inner writer of IndentedText passed the limit
    return;
  }
  if (out_ == nullptr) return;
  if (pieces_->charge) {
    const size_t kept = pieces_->done_bytes + out_->size() + upcoming;
    if (kept > pieces_->charged) pieces_->charged = pieces_->charge(kept);
  }
  if (out_->size() < pieces_->piece_bytes) return;
  if (pieces_->done_bytes + out_->size() > pieces_->limit) {
    pieces_->over = true;
    pieces_->done = {};
    pieces_->done_bytes = 0;
    std::string().swap(*out_);
    out_ = nullptr;
    return;
  }
  pieces_->done_bytes += out_->size();
  pieces_->done.push_back(std::move(*out_));
  // The same string object goes on, so that a writer nested in this one (IndentedText) keeps
  // writing into the current piece. A little room past the piece size saves the last values of
  // a piece from growing it.
  *out_ = std::string();
  out_->reserve(pieces_->piece_bytes + pieces_->piece_bytes / 8);
}

size_t Writer::size() const {
  if (out_ == nullptr) return counted_;
  return (pieces_ != nullptr ? pieces_->done_bytes : 0) + out_->size() - start_;
}

void Writer::Put(char c) {
  if (out_ != nullptr) {
    out_->push_back(c);
  } else {
    ++counted_;
  }
}

void Writer::Put(std::string_view s) {
  if (out_ != nullptr) {
    out_->append(s);
  } else {
    counted_ += s.size();
  }
}

void Writer::PutQuoted(std::string_view s, bool valid_utf8) {
  if (out_ != nullptr) {
    StringSink sink{out_};
    if (valid_utf8) {
      QuoteTo<StringSink, true>(sink, s, level_);
    } else {
      QuoteTo(sink, s, level_);
    }
  } else {
    CountSink sink;
    if (valid_utf8) {
      QuoteTo<CountSink, true>(sink, s, level_);
    } else {
      QuoteTo(sink, s, level_);
    }
    counted_ += sink.n;
  }
}

void Writer::NewLine() {
  const size_t spaces = 2 * has_element_.size();
  if (out_ == nullptr) {
    // Counted, not written: the indentation of a deep document grows with the square of its
    // depth, and a writer that only measures must not pay for it.
    counted_ += (level_ > 0 ? 2 : 1) + spaces;
    return;
  }
  if (level_ > 0) {
    out_->append("\\n", 2);
  } else {
    out_->push_back('\n');
  }
  out_->append(spaces, ' ');
}

void Writer::BeforeValue(size_t upcoming) {
  if (pieces_ != nullptr) NextPiece(upcoming);
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) Put(',');
  has_element_.back() = true;
  if (indent_) NewLine();
}

void Writer::RawValue(std::string_view json_text) {
  BeforeValue(json_text.size());
  if (level_ == 0) {
    Put(json_text);
    return;
  }
  // Compact JSON holds no control characters; its quotes and backslashes are escaped once more.
  size_t run = 0;
  for (size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c != '"' && c != '\\') continue;
    Put(json_text.substr(run, i - run));
    Put('\\');
    run = i;
  }
  Put(json_text.substr(run));
}

void Writer::IndentedText(const Encoder& value) {
  BeforeValue();
  Put('"');
  Writer inner(out_, /*indent=*/true);
  inner.level_ = 1;
  inner.pieces_ = pieces_;
  value.Encode(inner);
  if (out_ == nullptr) counted_ += inner.counted_;
  if (!error_ && inner.error_) error_ = inner.error_;
  Put('"');
}

void Writer::BeginObject() {
  BeforeValue();
  Put('{');
  has_element_.push_back(false);
}

void Writer::EndObject() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (indent_ && had) NewLine();
  Put('}');
}

void Writer::BeginArray() {
  BeforeValue();
  Put('[');
  has_element_.push_back(false);
}

void Writer::EndArray() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (indent_ && had) NewLine();
  Put(']');
}

void Writer::Key(std::string_view key) { KeyOf(key, false); }
void Writer::ValidUtf8Key(std::string_view key) { KeyOf(key, true); }

void Writer::KeyOf(std::string_view key, bool valid_utf8) {
  BeforeValue(key.size());
  PutQuoted(key, valid_utf8);
  if (indent_) {
    Put(std::string_view(": ", 2));
  } else {
    Put(':');
  }
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue(s.size());
  PutQuoted(s, false);
}

void Writer::ValidUtf8String(std::string_view s) {
  BeforeValue(s.size());
  PutQuoted(s, true);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  Put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  Put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!error_) error_ = Error(std::string("json: unsupported value: ") + NonFiniteName(v));
    Put(std::string_view("null"));
    return;
  }
  char buf[64];
  Put(std::string_view(buf, static_cast<size_t>(FormatNumberTo(v, buf) - buf)));
}

void Writer::Bool(bool v) {
  BeforeValue();
  Put(v ? std::string_view("true") : std::string_view("false"));
}

void Writer::Null() {
  BeforeValue();
  Put(std::string_view("null"));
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
  RETURN_IF_ERROR(w.status());
  return out;
}

Result<std::string> MarshalIndent(const Value& v) {
  std::string out;
  Writer w(&out, /*indent=*/true);
  w.Value(v);
  RETURN_IF_ERROR(w.status());
  return out;
}

}  // namespace ovrin::json
