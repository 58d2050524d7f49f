// Captures the process's log lines for the lifetime of one object.
//
// The log sink is global: a capture holds a process-wide lock for its lifetime, so that two never
// overlap, and restores standard error and the default level however the test leaves its scope
// (a failed ASSERT included). A thread of the code under test may log a moment after the capture
// has ended (the logger calls a copy of the sink outside its lock), so the lines live in shared
// state that such a late call still finds alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace ovrin::testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kInfo) : guard_(Guard()), lines_(new Lines) {
    SetLogLevel(level);
    SetLogSink([lines = lines_](std::string_view line) {
      std::lock_guard<std::mutex> lock(lines->mu);
      lines->all.emplace_back(line);
    });
  }
  ~LogCapture() {
    SetLogSink(nullptr);
    SetLogLevel(LogLevel::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->all.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  static std::mutex& Guard() {
    static std::mutex mu;
    return mu;
  }

  std::unique_lock<std::mutex> guard_;
  std::shared_ptr<Lines> lines_;
};

}  // namespace ovrin::testing
