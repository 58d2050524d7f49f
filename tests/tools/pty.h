// A program on a pseudo-terminal, driven as a person would: keys typed (Tab, Ctrl-C, arrows),
// everything it shows collected. The program is a session leader with the terminal as its
// controlling terminal, so Ctrl-C reaches it as SIGINT through the line discipline, exactly as at
// a real terminal. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "output_collector.h"

namespace ovrin::tools::e2e {

class PtyProc {
 public:
  // Starts argv (argv[0] is a path) on a new terminal of 120x40; `env` adds to or replaces this
  // process's environment. Aborts the test binary when it cannot start.
  explicit PtyProc(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  // Kills the program (SIGKILL) if it still runs, reaps it and closes the terminal.
  ~PtyProc();
  PtyProc(const PtyProc&) = delete;
  PtyProc& operator=(const PtyProc&) = delete;

  // Writes bytes as typed keys ("\t" Tab, "\x03" Ctrl-C, "\x04" Ctrl-D, "\x1b[A" up, "\r" Enter).
  void Type(const std::string& keys);
  // Everything the terminal showed so far (with the program's escape sequences).
  std::string Screen() const;
  // Waits until `pred` holds for what the terminal showed; false on timeout.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds within);
  // Waits until `text` has been shown at least `times` times after offset `from`.
  bool WaitForText(const std::string& text, std::chrono::milliseconds within, size_t from = 0,
                   size_t times = 1);
  // Waits until the program reads the terminal key by key (not line by line), as a line editor
  // does while it waits for input; false on timeout. Keys typed before that are handled by the
  // terminal's own line discipline: a Ctrl-D there is an end of input that a line editor never
  // sees. (A pty's two sides share one set of modes, so the master can look.)
  bool WaitForLineEditing(std::chrono::milliseconds within);
  // Exit status (or 128 + signal); nullopt when it has not exited within `within`.
  std::optional<int> Wait(std::chrono::milliseconds within);

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::optional<int> status_;
  testing::OutputCollector screen_;
};

// How often `text` occurs in `hay` from offset `from` on.
size_t Count(const std::string& hay, const std::string& text, size_t from = 0);

}  // namespace ovrin::tools::e2e
