// Running the tools' binaries from tests: a child with pipes on all three standard streams, its
// output collected by threads, and every wait bounded.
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

class Proc {
 public:
  // Starts argv (argv[0] is a path). `env` adds to or replaces this process's environment.
  // Aborts the test binary when the process cannot be started.
  explicit Proc(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  // Kills the process (SIGKILL) if it still runs and reaps it.
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);

  // Exit status (or 128 + signal), nullopt when it has not exited within `within`.
  std::optional<int> Wait(std::chrono::milliseconds within);

  // What it wrote so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until `pred` holds for the standard output (or error); false on timeout.
  bool WaitForOut(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds within);
  bool WaitForErr(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds within);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  testing::OutputCollector out_, err_;
};

struct RunResult {
  std::optional<int> status;  // nullopt: did not finish in time (then killed)
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs argv to its end, at most `within`, feeding `input` on standard input.
RunResult RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds within,
              const std::string& input = "", std::map<std::string, std::string> env = {});

// Paths of the built binaries and of files in the source tree.
std::string BinaryPath(const std::string& name);
std::string SourcePath(const std::string& relative);

// A file's content ("" when it cannot be read) and its permission bits (0 when it is missing):
// what the tools leave behind.
std::string ReadFile(const std::string& path);
mode_t ModeOf(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its content on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ovrin::tools::e2e
