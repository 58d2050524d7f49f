/*
 * Reads and writes RFC 3339 times field by field, keeping the offset as written rather than
 * converting to UTC. ParseRFC3339 reads the fixed date-time part with Digits, checks each field's
 * range, then reads an optional fraction and a required zone, reporting any failure through Bad
 * with the input quoted. FormatRFC3339 writes the same layout back.
 */
#include "common/timestamp.h"

#include <cstdio>

namespace ovrin {
namespace {

// Reads exactly n decimal digits at pos and fails on a field that runs past the end, so the
// parser's checks never index beyond the string.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 give 29, 1900 gives 28. month must already be 1 to 12,
  // which the parser checks first.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

Error Bad(std::string_view text, const char* why) {
  return Error("parsing time \"" + std::string(text) + "\": " + why);
}

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view s) {
  Timestamp t;
  // The date-time part is 19 characters, and at least a zone must follow it, hence the minimum of
  // 20.
  if (!Digits(s, 0, 4, t.year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, t.month) ||
      s[7] != '-' || !Digits(s, 8, 2, t.day) || s[10] != 'T' || !Digits(s, 11, 2, t.hour) ||
      s[13] != ':' || !Digits(s, 14, 2, t.minute) || s[16] != ':' ||
      !Digits(s, 17, 2, t.second)) {
    return Bad(s, "not RFC 3339");
  }
  if (t.month < 1 || t.month > 12) return Bad(s, "month out of range");
  if (t.day < 1 || t.day > DaysIn(t.year, t.month)) return Bad(s, "day out of range");
  if (t.hour > 23) return Bad(s, "hour out of range");
  if (t.minute > 59) return Bad(s, "minute out of range");
  if (t.second > 59) return Bad(s, "second out of range");

  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int nanos = 0;
    // The first digit is worth 10^8 ns, so ".25" gives 250000000; after nine digits scale reaches
    // 0 and further digits add nothing.
    int scale = 100000000;
    // RFC 3339 puts no bound on the fraction; digits past the ninth are below a nanosecond and
    // are dropped (truncated, not rounded, so a time never moves into the next second).
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Bad(s, "empty fraction");
    t.nanosecond = nanos;
  }
  if (pos >= s.size()) return Bad(s, "missing zone");
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // Each bound is checked before the character it guards is read; an offset is six characters:
    // sign, two digits, colon, two digits.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Bad(s, "bad zone offset");
    }
    if (oh > 23 || om > 59) return Bad(s, "zone offset out of range");
    // "+05:30" gives 5*3600 + 30*60 = 19800.
    t.offset_seconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return Bad(s, "bad zone");
  }
  if (pos != s.size()) return Bad(s, "extra text");
  return t;
}

std::string FormatRFC3339(const Timestamp& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanosecond != 0) {
    char frac[16];
    // Padded to nine digits, then trailing zeros are trimmed: 250000000 is written as ".25".
    std::snprintf(frac, sizeof frac, "%09d", t.nanosecond);
    std::string_view f(frac, 9);
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    out.push_back('.');
    out.append(f);
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+',
                      off / 3600, (off / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace ovrin
