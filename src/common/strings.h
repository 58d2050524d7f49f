// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovrin {

// Hexadecimal digits by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// ASCII letter case: only A-Z change; every other byte, UTF-8 sequences included, stays as it is
// (unlike std::tolower, whatever the locale).
constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLowercase(std::string_view s);
// Equal but for ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Removes leading and trailing white space: ASCII \t \n \v \f \r and blank, and the Unicode
// spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view TrimSpace(std::string_view s);

// s in double quotes, as the "%q" placeholder of messages shows a text: printable characters
// (letters, marks, numbers, punctuation, symbols and the blank) as they are; \" and \\; \a \b \f
// \n \r \t \v; other control characters and each byte of invalid UTF-8 as \xNN; any other
// character that does not print (format characters, other spaces, private use, unassigned) as
// \uXXXX, or \UXXXXXXXX beyond U+FFFF. Hex digits are lower case.
std::string Quote(std::string_view s);

// Whether Quote writes the code point as it is (see above).
bool IsPrintable(uint32_t cp);

// The display form of a secret: "" stays ""; up to 8 bytes become that many "*"; a longer one
// shows its first 4 bytes, "..." and its last 4 bytes.
std::string MaskSecret(std::string_view secret);

}  // namespace ovrin
