#include "child_process.h"

#include "process_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace ovrin::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  const SpawnedProcess p = SpawnWithPipes(argv, env);
  pid_ = p.pid;
  stream_ = std::make_shared<FdStream>(p.stdout_fd, p.stdin_fd, FdStream::OnClose::kCloseFds);
  stderr_fd_ = p.stderr_fd;
  stderr_reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(stderr_mu_);
      stderr_.append(buf, static_cast<size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  (void)stream_->Close();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  ::close(stderr_fd_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds within) {
  if (!status_) status_ = WaitForExit(pid_, within);
  return status_;
}

std::string ChildProcess::Stderr() {
  if (status_ && stderr_reader_.joinable()) stderr_reader_.join();
  std::lock_guard<std::mutex> g(stderr_mu_);
  return stderr_;
}

}  // namespace ovrin::testing
