// Starting and reaping processes for tests: the one place that knows how.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::testing {

// A started process and this side's ends of its three standard streams (close-on-exec).
struct SpawnedProcess {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end
  int stdout_fd = -1;  // read end
  int stderr_fd = -1;  // read end
};

// Starts argv (argv[0] is a path) with pipes on its standard streams; `env` entries are added to,
// or replace entries of, this process's environment. SIGPIPE is ignored from then on, so that
// writing to a process that has died fails instead of killing the test. Aborts the test binary
// when the process cannot be started.
SpawnedProcess SpawnWithPipes(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env);

// Ends `pid` (SIGKILL) and reaps it; for a process not reaped yet.
void KillAndReap(pid_t pid);

// Reaps `pid` if it has exited within `within`: its exit status, or 128 + the signal that ended
// it; nullopt when it is still running.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds within);

}  // namespace ovrin::testing
