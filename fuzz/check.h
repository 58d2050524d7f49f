// FUZZ_CHECK: a property of the fuzz targets. On failure it prints what failed, where, and which
// input the replay test was running, then aborts: libFuzzer saves the input that got there, and
// under the replay test the abort fails the test with this text on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ovrin::fuzz {

// The name of the input being replayed ("" under libFuzzer, which names it itself).
inline std::string& CurrentInput() {
  thread_local std::string name;
  return name;
}

[[noreturn]] inline void CheckFailed(const char* cond, const std::string& detail, const char* file,
                                     int line) {
  std::fprintf(stderr, "%s:%d: FUZZ_CHECK(%s) failed%s%s%s%s\n", file, line, cond,
               detail.empty() ? "" : ": ", detail.c_str(),
               CurrentInput().empty() ? "" : "\n  input: ", CurrentInput().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ovrin::fuzz

#define FUZZ_CHECK(cond, detail)                                                \
  do {                                                                          \
    if (!(cond)) ::ovrin::fuzz::CheckFailed(#cond, (detail), __FILE__, __LINE__); \
  } while (0)
