/*
 * Decodes UTF-8 by hand for trimming and quoting. DecodeRune validates one sequence at a time.
 * TrimSpace and Quote walk the bytes with it: an invalid byte stops trimming, and Quote escapes it
 * as \xNN. TrimSpace trims from the end by trying each sequence length that could end at that
 * point. IsPrintable binary-searches a sorted table of inclusive ranges, and the ASCII helpers
 * change only A-Z, one byte at a time.
 */
#include "common/strings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ovrin {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // Lead bytes C0 and C1 are refused because they could only begin an overlong two-byte form. F5
  // and above would go past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid; no byte past the end is read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 yields 0, below min 0x800), values past U+10FFFF such as F4
  // 90 80 80, and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space rune that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // The first length whose sequence starts at end-len and decodes exactly up to end decides. For
  // U+3000 (E3 80 80), lengths 1 and 2 start on continuation bytes and fail, and length 3 decodes
  // to a space.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    uint32_t cp;
    if (DecodeRune(s, end - len, cp) == len) return IsSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t n = DecodeRune(s, start, cp);
    // Trimming stops at an invalid byte, so that byte and everything after it are kept.
    if (n == 0 || !IsSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool IsPrintable(uint32_t cp) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kPrintable[] = {
#include "common/printable_table.inc"
  };
  // The last range that starts at or before cp is the only one that can hold it.
  const auto* after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                       [](uint32_t c, const Range& r) { return c < r.first; });
  // When cp lies below the first range, after is begin and cp is not printable.
  return after != std::begin(kPrintable) && cp <= (after - 1)->last;
}

std::string AsciiLowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding never changes a length, so strings of different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  const auto hex = [](std::string& out, uint32_t v, int digits) {
    // Writes exactly `digits` digits, from the highest nibble down: 0x7F with 2 digits gives 7f,
    // and 0x1F600 with 8 gives 0001f600.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      out.push_back(kHexDigits[(v >> shift) & 15]);
    }
  };
  std::string out;
  // Enough room for the quotes and a string that needs no escapes; escapes grow it further.
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      // Each byte of a broken sequence on its own, so the reader sees exactly what was there.
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          // The original bytes are copied as they are, without re-encoding.
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          hex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          hex(out, cp, 4);
        } else {
          out += "\\U";
          hex(out, cp, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  // Lengths count bytes, not characters: "abcdefghij" (10 bytes) becomes abcd...ghij, and a 6-byte
  // secret becomes six asterisks.
  if (secret.size() <= 8) return std::string(secret.size(), '*');
  std::string out(secret.substr(0, 4));
  out += "...";
  out += secret.substr(secret.size() - 4);
  return out;
}

}  // namespace ovrin
