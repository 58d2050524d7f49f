// The JSON reader: simdjson for the common case, our own parser for everything simdjson refuses.
//
// simdjson is strict RFC 8259 and several times faster than anything hand-written here, but it
// refuses input that we must accept the way Go's encoding/json does (invalid UTF-8 and lone
// surrogate escapes become U+FFFD, integers beyond 64 bits become doubles) and its errors carry
// no position. So any document simdjson refuses is read again by the slow parser below, which
// either accepts it or produces the error text. Both build nlohmann values directly and neither
// recurses, so depth is bounded only by kMaxDepth, never by the C stack.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_fast.h"
#include "common/strings.h"

namespace ovrin::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

Error DepthError() { return Error("json: exceeded max depth"); }

Error ErrorAt(std::string_view what, size_t offset) {
  std::string text = "json: ";
  text.append(what).append(" at offset ").append(std::to_string(offset));
  return Error(std::move(text));
}

// 'x' for printable ASCII, else the byte in hex, so an error never carries raw control bytes or
// half a UTF-8 sequence.
std::string QuoteChar(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  return std::string{'\'', '\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF], '\''};
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Bytes that end a run of plain string content in the slow parser: quote, backslash, control
// characters and everything non-ASCII (which has to be validated).
struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr StringStops kStringStops;

// Returns the slot for member `key` of `obj`, an existing member being reset to null so that a
// repeated name keeps the last value. Members mostly arrive in ascending order (our own writer
// and Go's sort map keys), so appending at the end is tried first.
Value& MemberSlot(Object& obj, std::string_view key) {
  if (obj.empty() || std::string_view(obj.rbegin()->first) < key) {
    return obj.emplace_hint(obj.end(), key, nullptr)->second;
  }
  auto it = obj.lower_bound(key);
  if (it != obj.end() && it->first == key) {
    it->second = nullptr;
    return it->second;
  }
  return obj.emplace_hint(it, key, nullptr)->second;
}

// ---- Slow path -------------------------------------------------------------------------------

// A byte-at-a-time parser with an explicit stack of open containers, following Go's
// encoding/json: its verdicts, its replacement of bad text, and error texts in its words.
class SlowParser {
 public:
  explicit SlowParser(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        begin_(p_),
        end_(p_ + text.size()) {}

  Result<Value> Run();

 private:
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  Error Unexpected(std::string_view context) const {
    if (p_ >= end_) return ErrorAt("unexpected end of input", Offset());
    return ErrorAt("invalid character " + QuoteChar(*p_) + " " + std::string(context), Offset());
  }

  // Each reads one token at p_ (already at its first byte) and leaves p_ after it.
  std::optional<Error> ReadString(std::string& out);
  std::optional<Error> ReadNumber(Value& out);
  std::optional<Error> ReadLiteral(Value& out);
  // The name and colon of a member.
  std::optional<Error> ReadMemberName(std::string& key);

  const unsigned char* p_;
  const unsigned char* const begin_;
  const unsigned char* const end_;
};

std::optional<Error> SlowParser::ReadString(std::string& out) {
  ++p_;  // opening quote
  out.clear();
  for (;;) {
    const unsigned char* run = p_;
    while (p_ < end_ && !kStringStops.stop[*p_]) ++p_;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    if (p_ >= end_) return Unexpected("");
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return std::nullopt;
    }
    if (c < 0x20) return Unexpected("in string literal");
    if (c >= 0x80) {
      const size_t n = internal::Utf8SequenceLength(p_, end_);
      if (n == 0) {
        out.append(kReplacement);
        ++p_;
      } else {
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      }
      continue;
    }
    // Backslash.
    ++p_;
    if (p_ >= end_) return Unexpected("");
    switch (*p_) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [this](const unsigned char* at, uint32_t& r) -> std::optional<Error> {
          r = 0;
          for (int i = 0; i < 4; ++i) {
            p_ = at + i;
            if (p_ >= end_) return Unexpected("");
            const int h = HexValue(*p_);
            if (h < 0) return Unexpected("in \\u hexadecimal character escape");
            r = (r << 4) | static_cast<uint32_t>(h);
          }
          p_ = at + 4;
          return std::nullopt;
        };
        uint32_t r;
        if (auto err = hex4(p_ + 1, r)) return err;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate counts only as the first half of a pair written as two escapes; anything
          // else becomes U+FFFD and whatever follows is read on its own.
          uint32_t r2;
          const unsigned char* save = p_;
          if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' &&
              !hex4(p_ + 2, r2) && r2 >= 0xDC00 && r2 < 0xE000) {
            AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
          } else {
            p_ = save;
            out.append(kReplacement);
          }
        } else {
          AppendUtf8(out, r);
        }
        continue;  // p_ is already past the escape
      }
      default:
        return Unexpected("in string escape code");
    }
    ++p_;
  }
}

std::optional<Error> SlowParser::ReadNumber(Value& out) {
  const unsigned char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return Unexpected("");
  if (*p_ == '0') {
    ++p_;
  } else if (IsDigit(*p_)) {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return Unexpected("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return Unexpected("");
    if (!IsDigit(*p_)) return Unexpected("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return Unexpected("");
    if (!IsDigit(*p_)) return Unexpected("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }

  const char* first = reinterpret_cast<const char*>(start);
  const char* last = reinterpret_cast<const char*>(p_);
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike. Underflow reads as (signed) zero, as in
    // Go; overflow is an error. The decimal exponent of the leading significant digit tells them
    // apart: a value of at least 1 that is out of range can only have overflowed.
    const char* q = first + (*first == '-' ? 1 : 0);
    long long int_digits = 0, index = 0, lead = -1;
    bool in_fraction = false;
    for (; q < last && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (lead < 0 && *q != '0') lead = index;
      ++index;
    }
    long long exp = 0;
    if (q < last) {
      ++q;
      const bool negative = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      for (; q < last; ++q) exp = std::min<long long>(exp * 10 + (*q - '0'), 1'000'000'000);
      if (negative) exp = -exp;
    }
    if (lead >= 0 && int_digits - 1 - lead + exp >= 0) {
      return ErrorAt("number out of range", static_cast<size_t>(start - begin_));
    }
    v = *first == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return ErrorAt("invalid number", static_cast<size_t>(start - begin_));
  }
  out = v;
  return std::nullopt;
}

std::optional<Error> SlowParser::ReadLiteral(Value& out) {
  std::string_view word;
  switch (*p_) {
    case 't': word = "true"; out = true; break;
    case 'f': word = "false"; out = false; break;
    default: word = "null"; out = nullptr; break;
  }
  for (char want : word) {
    if (p_ >= end_) return Unexpected("");
    if (*p_ != static_cast<unsigned char>(want)) {
      return Unexpected("in literal " + std::string(word) + " (expecting '" + want + "')");
    }
    ++p_;
  }
  return std::nullopt;
}

std::optional<Error> SlowParser::ReadMemberName(std::string& key) {
  if (p_ >= end_ || *p_ != '"') return Unexpected("looking for beginning of object key string");
  if (auto err = ReadString(key)) return err;
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return Unexpected("after object key");
  ++p_;
  return std::nullopt;
}

Result<Value> SlowParser::Run() {
  Value root;
  // Open containers, innermost last. Pointers stay valid: a container only grows while it is
  // the innermost one, and then nothing below it points into it.
  std::vector<Value*> open;
  std::string key;
  Value* slot = &root;

  for (;;) {
    // A value goes into *slot.
    SkipSpace();
    if (p_ >= end_) return Unexpected("");
    switch (*p_) {
      case '{':
      case '[': {
        if (open.size() >= kMaxDepth) return DepthError();
        const bool is_object = *p_ == '{';
        *slot = Value(is_object ? Value::value_t::object : Value::value_t::array);
        open.push_back(slot);
        ++p_;
        SkipSpace();
        if (p_ < end_ && *p_ == (is_object ? '}' : ']')) {
          ++p_;
          open.pop_back();
          break;
        }
        if (is_object) {
          if (auto err = ReadMemberName(key)) return *err;
          slot = &MemberSlot(slot->get_ref<Object&>(), key);
        } else {
          Array& arr = slot->get_ref<Array&>();
          slot = &arr.emplace_back();
        }
        continue;
      }
      case '"': {
        std::string s;
        if (auto err = ReadString(s)) return *err;
        *slot = std::move(s);
        break;
      }
      case 't':
      case 'f':
      case 'n':
        if (auto err = ReadLiteral(*slot)) return *err;
        break;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          if (auto err = ReadNumber(*slot)) return *err;
          break;
        }
        return Unexpected("looking for beginning of value");
    }

    // After a complete value: close containers until one continues with another element.
    for (;;) {
      SkipSpace();
      if (open.empty()) {
        if (p_ < end_) return Unexpected("after top-level value");
        return root;
      }
      Value* top = open.back();
      if (p_ >= end_) return Unexpected("");
      if (top->is_object()) {
        if (*p_ == '}') {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') return Unexpected("after object key:value pair");
        ++p_;
        SkipSpace();
        if (auto err = ReadMemberName(key)) return *err;
        slot = &MemberSlot(top->get_ref<Object&>(), key);
      } else {
        if (*p_ == ']') {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') return Unexpected("after array element");
        ++p_;
        slot = &top->get_ref<Array&>().emplace_back();
      }
      break;
    }
  }
}

}  // namespace

// ---- Fast path -------------------------------------------------------------------------------

namespace internal {

// Documents above this size do not leave their buffers behind in the thread's parser: a read loop
// that once met a 16 MiB frame would otherwise hold tens of megabytes for the rest of its life.
constexpr size_t kKeepParserBuffersUpTo = 1 << 20;

struct ThreadParserState {
  simdjson::dom::parser parser;
  bool ready = false;
};

namespace {
ThreadParserState& ThreadState() {
  thread_local ThreadParserState state;
  return state;
}
}  // namespace

simdjson::dom::parser* ThreadParser() {
  // One parser per thread, kept for reuse: it owns buffers sized to the documents it reads.
  ThreadParserState& state = ThreadState();
  if (!state.ready) {
    // simdjson's depth limit counts containers the way kMaxDepth does (measured: max_depth n
    // accepts exactly n nested arrays), so too-deep input fails here and the slow parser
    // reports it.
    // A small start: tool calls run on threads of their own, so a parser often reads one answer
    // and goes; the buffers grow to the first document that needs more.
    if (state.parser.allocate(4 * 1024, kMaxDepth) != simdjson::SUCCESS) return nullptr;
    state.ready = true;
  }
  return &state.parser;
}

void ReleaseLargeParserBuffers(size_t document_size) {
  if (document_size <= kKeepParserBuffersUpTo) return;
  ReleaseThreadParser();
}

namespace {
// A scalar element as a value; containers come back empty.
Value FromElement(const simdjson::dom::element& e, bool& saw_int_zero) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      Value v(Value::value_t::array);
      v.get_ref<Array&>().reserve(e.get_array().value_unsafe().size());
      return v;
    }
    case element_type::OBJECT:
      return Value(Value::value_t::object);
    case element_type::INT64: {
      const int64_t i = e.get_int64().value_unsafe();
      if (i == 0) saw_int_zero = true;
      return Value(static_cast<double>(i));
    }
    case element_type::UINT64:
      return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return Value(e.get_double().value_unsafe());
    case element_type::STRING:
      return Value(Value::string_t(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return Value(nullptr);
}

}  // namespace

// Whether the text holds a "-0" number (a minus, a zero, then no digit, point or exponent).
// simdjson reads it as the integer 0 and loses the sign that Go keeps.
bool HasNegativeZero(std::string_view text) {
  for (size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 1)) {
    const size_t next = i + 2;
    if (next >= text.size()) return true;
    const char c = text[next];
    if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E') return true;
  }
  return false;
}

namespace {
struct Frame {
  Value* target;
  bool is_object;
  simdjson::dom::array::iterator array_it, array_end;
  simdjson::dom::object::iterator object_it, object_end;
};

}  // namespace

// Converts a parsed document into a value without recursion. Returns false when the document
// has to be read by the slow parser after all.
bool Convert(const simdjson::dom::element& root_element, std::string_view text, Value& root) {
  bool saw_int_zero = false;
  std::vector<Frame> stack;
  auto open = [&stack](Value& slot, const simdjson::dom::element& e) {
    if (slot.is_array()) {
      auto a = e.get_array().value_unsafe();
      stack.push_back(Frame{&slot, false, a.begin(), a.end(), {}, {}});
    } else if (slot.is_object()) {
      auto o = e.get_object().value_unsafe();
      stack.push_back(Frame{&slot, true, {}, {}, o.begin(), o.end()});
    }
  };

  root = FromElement(root_element, saw_int_zero);
  open(root, root_element);
  while (!stack.empty()) {
    Frame& f = stack.back();
    Value* slot;
    simdjson::dom::element e;
    if (f.is_object) {
      if (f.object_it == f.object_end) {
        stack.pop_back();
        continue;
      }
      e = f.object_it.value();
      Value& member = MemberSlot(f.target->get_ref<Object&>(), f.object_it.key());
      ++f.object_it;
      member = FromElement(e, saw_int_zero);
      slot = &member;
    } else {
      if (f.array_it == f.array_end) {
        stack.pop_back();
        continue;
      }
      e = *f.array_it;
      ++f.array_it;
      slot = &f.target->get_ref<Array&>().emplace_back(FromElement(e, saw_int_zero));
    }
    open(*slot, e);  // may reallocate the stack; f is not used after this
  }
  return !(saw_int_zero && HasNegativeZero(text));
}

Result<Value> ParseSlow(std::string_view text) { return SlowParser(text).Run(); }

}  // namespace internal

using internal::Convert;
using internal::ReleaseLargeParserBuffers;
using internal::ThreadParser;

Result<Value> Parse(std::string_view text) {
  simdjson::dom::parser* parser = ThreadParser();
  if (parser != nullptr) {
    auto doc = parser->parse(text.data(), text.size(), /*realloc_if_needed=*/true);
    if (doc.error() == simdjson::SUCCESS) {
      Value v;
      const bool converted = Convert(doc.value_unsafe(), text, v);
      ReleaseLargeParserBuffers(text.size());
      if (converted) return v;
    } else {
      ReleaseLargeParserBuffers(text.size());
    }
  }
  return SlowParser(text).Run();
}

void ReleaseThreadParser() {
  internal::ThreadParserState& state = internal::ThreadState();
  if (!state.ready) return;
  state.parser = simdjson::dom::parser();
  state.ready = false;
}

}  // namespace ovrin::json
