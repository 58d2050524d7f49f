// A child process for end-to-end tests: its standard input and output form a byte stream for the
// fake host, its standard error is collected, and every wait for it is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stream.h"
#include "output_collector.h"

namespace ovrin::testing {

class ChildProcess {
 public:
  // Starts argv[0] with the given arguments; `env` entries are added to (or replace entries of)
  // this process's environment. Aborts the test binary if the process cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  // Kills the process if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads the child's standard output, writes its standard input. Closing it closes stdin.
  std::shared_ptr<ByteStream> stream() const { return stream_; }

  // Waits for the process to exit; its exit status (or 128 + signal), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds within);
  // Everything the process wrote to standard error (complete once it has exited).
  std::string Stderr();
  // Waits until `pred` holds for what the process has written to standard error so far.
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds within) {
    return stderr_.WaitFor(pred, within);
  }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<ByteStream> stream_;
  std::optional<int> status_;
  int stderr_fd_ = -1;
  OutputCollector stderr_;
};

}  // namespace ovrin::testing
