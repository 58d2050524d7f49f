// RFC 3339 points in time, kept exactly as written (civil fields plus zone offset), so that a time
// read from a peer is written back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ovrin {

struct Timestamp {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_seconds = 0;  // east of UTC; 0 is written as "Z"

  bool operator==(const Timestamp&) const = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", checking every field's range. The
// fraction may have any number of digits; those past the ninth are dropped (nanosecond precision).
Result<Timestamp> ParseRFC3339(std::string_view text);

// Writes the time with as many fraction digits as needed (none when whole) and "Z" for offset 0.
// The zero Timestamp is written as 0001-01-01T00:00:00Z.
std::string FormatRFC3339(const Timestamp& t);

}  // namespace ovrin
