/*
 * Builds one text line per log record and hands it to a sink installed with SetLogSink, or writes
 * it to stderr when none is set. Each line is a timestamp, the level name, the message, then the
 * logger's own attributes and the call's attributes as key=value pairs. The minimum level and the
 * UTC flag are relaxed atomics read on every call. The sink sits behind a mutex and is copied out
 * before it is called.
 */
#include "common/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/stream.h"
#include "common/strings.h"

namespace ovrin {
namespace {

// Kept as an int so it can be compared with the cast level. A record below it returns before any
// formatting or clock read.
std::atomic<int> g_min_level{static_cast<int>(LogLevel::kInfo)};
std::atomic<bool> g_utc{false};

struct SinkHolder {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

SinkHolder& Sink() {
  // Never destroyed: request threads may still log while the process exits.
  static SinkHolder* holder = new SinkHolder;
  return *holder;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

// Quoting is needed for empty values, so `key=` never looks absent. It is also needed for any
// value with a space, control byte, '=', '"' or DEL, which would break the key=value split. Bytes
// from 0x80 up stay bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Remaining control bytes are written as hex, so 0x01 becomes \x01 and DEL becomes \x7f.
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendAttr(std::string& out, const LogAttr& a) {
  out.push_back(' ');
  out.append(a.key);
  out.push_back('=');
  AppendValue(out, a.value);
}

}  // namespace

std::string FormatLogRecord(LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& base, std::initializer_list<LogAttr> attrs) {
  std::string out;
  out.reserve(64 + msg.size());
  out.append(LevelName(level));
  out.push_back(' ');
  out.append(msg);
  for (const auto& a : base) AppendAttr(out, a);
  for (const auto& a : attrs) AppendAttr(out, a);
  return out;
}

Logger Logger::Default() { return Logger(nullptr); }

// The new logger gets a fresh vector holding the old attributes followed by the new ones. The
// receiver's shared vector is never modified.
Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  auto merged = std::make_shared<std::vector<LogAttr>>();
  if (attrs_) *merged = *attrs_;
  merged->insert(merged->end(), attrs.begin(), attrs.end());
  return Logger(std::move(merged));
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;

  char stamp[40];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  size_t n = 0;
  if (g_utc.load(std::memory_order_relaxed)) {
    gmtime_r(&now, &tm);
    n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00 ", &tm);
  } else {
    localtime_r(&now, &tm);
    n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  }

  // A logger made by Default has no attribute vector. This empty one gives FormatLogRecord a
  // reference to read.
  static const std::vector<LogAttr> kNone;
  std::string line(stamp, n);
  line += FormatLogRecord(level, msg, attrs_ ? *attrs_ : kNone, attrs);
  line.push_back('\n');

  auto& holder = Sink();
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard<std::mutex> g(holder.mu);
    // The sink is copied so it runs after the lock is released. A sink that itself calls
    // SetLogSink would otherwise block on the non-recursive mutex.
    sink = holder.sink;
  }
  if (sink) {
    sink(line);
  } else {
    (void)WriteFully(STDERR_FILENO, line);  // nowhere left to report a failing stderr
  }
}

void SetLogTimesUTC(bool utc) { g_utc.store(utc, std::memory_order_relaxed); }

void SetLogLevel(LogLevel min_level) {
  g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  auto& holder = Sink();
  std::lock_guard<std::mutex> g(holder.mu);
  holder.sink = std::move(sink);
}

}  // namespace ovrin
