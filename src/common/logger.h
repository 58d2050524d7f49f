// The process-wide structured logger.
//
// One line per record on standard error:
//   2026/12/15 07:09:28 WARN pluginsdk.emit_failed component=pluginsdk plugin=plotra err="boom"
// local date and time to the second, the level, the message, then key=value attributes. A value
// is quoted (with escapes) when it is empty or holds a blank, '=', '"' or a control character.
// Records below the minimum level (info by default) are not written. Nothing here ever writes to
// standard output, which carries the host protocol.
//
// Threads: every operation may be called from any thread; each record is written with one write.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ovrin {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  LogAttr(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}

  std::string key;
  std::string value;
};

class Logger {
 public:
  // The process logger, carrying no attributes.
  static Logger Default();

  // A logger that adds `attrs` after the ones this logger carries.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  explicit Logger(std::shared_ptr<const std::vector<LogAttr>> attrs) : attrs_(std::move(attrs)) {}
  std::shared_ptr<const std::vector<LogAttr>> attrs_;
};

// Process-wide settings, for programs and tests.
void SetLogLevel(LogLevel min_level);
// Stamps records with the time in UTC, offset written out ("2026-12-15T07:09:28+00:00"), instead
// of the local time: for a program whose other times are UTC, so that one zone reads for all.
void SetLogTimesUTC(bool utc);
// Replaces the destination of whole lines (each ends with '\n'); nullptr restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

// The text of one record without the time stamp, e.g. `INFO msg k=v` (exposed for tests).
std::string FormatLogRecord(LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& base, std::initializer_list<LogAttr> attrs);

}  // namespace ovrin
