/*
 * Ties one spawned child to its streams: its stdout and stdin become a single FdStream, a
 * collector thread drains stderr, and Wait caches the reaped status so the destructor kills only a
 * child not yet reaped.
 */
#include "child_process.h"

#include "process_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovrin::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  const SpawnedProcess p = SpawnWithPipes(argv, env);
  pid_ = p.pid;
  stream_ = std::make_shared<FdStream>(p.stdout_fd, p.stdin_fd, FdStream::OnClose::kCloseFds);
  stderr_fd_ = p.stderr_fd;
  stderr_.Start(stderr_fd_);
}

ChildProcess::~ChildProcess() {
  if (!status_) KillAndReap(pid_);
  (void)stream_->Close();
  // The reader is joined before its descriptor is closed, so it never reads from a closed or
  // reused fd.
  stderr_.Join();
  ::close(stderr_fd_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds within) {
  if (!status_) status_ = WaitForExit(pid_, within);
  return status_;
}

std::string ChildProcess::Stderr() {
  if (status_) stderr_.Join();
  return stderr_.Text();
}

}  // namespace ovrin::testing
