// What a JSON text will cost once read: one pass over its bytes counting tokens, and the memory
// each reader spends per token.
//
// The pass has to be cheap beside the reading it precedes (a service answer of megabytes is counted
// before it is parsed), so it is one table lookup per byte outside strings and a memchr for the
// closing quote inside them, where most bytes of a real answer are.
#include <algorithm>
#include <cstring>

#include "common/json.h"

namespace ovrin::json {
namespace {

enum Class : unsigned char {
  kOther,
  kSpace,
  kQuote,
  kOpenObject,
  kOpenArray,
  kClose,
  kComma,
  kColon,
  kScalar,  // a byte a number or a literal is made of
};

struct Classes {
  Class of[256];
  constexpr Classes() : of() {
    for (int c = 0; c < 256; ++c) of[c] = kOther;
    of[static_cast<unsigned char>(' ')] = of[static_cast<unsigned char>('\t')] = kSpace;
    of[static_cast<unsigned char>('\n')] = of[static_cast<unsigned char>('\r')] = kSpace;
    of[static_cast<unsigned char>('"')] = kQuote;
    of[static_cast<unsigned char>('{')] = kOpenObject;
    of[static_cast<unsigned char>('[')] = kOpenArray;
    of[static_cast<unsigned char>('}')] = of[static_cast<unsigned char>(']')] = kClose;
    of[static_cast<unsigned char>(',')] = kComma;
    of[static_cast<unsigned char>(':')] = kColon;
    for (int c = '0'; c <= '9'; ++c) of[c] = kScalar;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kScalar;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kScalar;
    of[static_cast<unsigned char>('-')] = of[static_cast<unsigned char>('+')] = kScalar;
    of[static_cast<unsigned char>('.')] = kScalar;
  }
};
constexpr Classes kClasses;

// The closing quote of the string whose opening quote is at `open`, or `end` when there is none.
const char* ClosingQuote(const char* open, const char* end) {
  const char* from = open + 1;
  while (from < end) {
    const auto* quote =
        static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end - from)));
    if (quote == nullptr) return end;
    // Escaped when an odd number of backslashes stands right before it.
    const char* b = quote;
    while (b > open + 1 && b[-1] == '\\') --b;
    if (((quote - b) & 1) == 0) return quote;
    from = quote + 1;
  }
  return end;
}

}  // namespace

Shape ShapeOf(std::string_view text) {
  Shape s;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    switch (kClasses.of[c]) {
      case kQuote: {
        const char* close = ClosingQuote(p, end);
        const auto len = static_cast<size_t>(close - (p + 1));
        ++s.strings;
        s.string_bytes += len;
        if (len > 15) {
          ++s.long_strings;
          s.long_string_bytes += len;
        }
        p = close < end ? close + 1 : end;
        continue;
      }
      case kScalar:
        if (c == 't' || c == 'f' || c == 'n') {
          ++s.literals;
        } else {
          ++s.numbers;
        }
        ++p;
        while (p < end && kClasses.of[static_cast<unsigned char>(*p)] == kScalar) ++p;
        continue;
      case kOpenObject:
        ++s.objects;
        break;
      case kOpenArray:
        ++s.arrays;
        break;
      case kComma:
        ++s.commas;
        break;
      case kColon:
        ++s.members;
        break;
      default:
        break;
    }
    ++p;
  }
  return s;
}

size_t DocumentCost(const Shape& s) {
  const size_t containers = s.arrays + s.objects;
  // The tape: a word per string, literal and member name, two per number (tag and value), two
  // per container (start and end) and two for the root.
  const size_t tape_words = 2 * s.numbers + s.literals + s.strings + 2 * containers + 2;
  // Each string unescaped behind a 4-byte length and before a NUL; never longer than written.
  const size_t string_buffer = 5 * s.strings + s.string_bytes;
  // The token index the parser builds first: four bytes per structural character and per value.
  const size_t index_entries =
      2 * containers + s.commas + s.members + s.numbers + s.literals + s.strings;
  return 8 * tape_words + string_buffer + 4 * index_entries + 64;
}

size_t ValueCost(const Shape& s) {
  // Values are 16 bytes where they stand: in a list (with room for growth, 24 on average) or in
  // an object's node (the node's links, the name's string object and the value: 96 with the
  // allocator's own header). Beside them: a string value's own string object (48), a list's or an
  // object's own block (48, 64), and the bytes of a string too long to sit inside its object.
  const size_t values =
      s.numbers + s.literals + (s.strings - std::min(s.strings, s.members)) + s.arrays + s.objects;
  const size_t in_objects = std::min(values, s.members);
  const size_t in_lists = values - in_objects;
  const size_t string_values = s.strings - std::min(s.strings, s.members);
  return 24 * in_lists + 96 * in_objects + 48 * string_values +
         (s.long_string_bytes + 32 * s.long_strings) + 48 * s.arrays + 64 * s.objects + 16;
}

}  // namespace ovrin::json
