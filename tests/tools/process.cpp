#include "process.h"

#include "common/stream.h"
#include "process_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ovrin::tools::e2e {

Proc::Proc(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  const testing::SpawnedProcess p = testing::SpawnWithPipes(argv, env);
  pid_ = p.pid;
  stdin_fd_ = p.stdin_fd;
  auto reader = [this](int fd, std::string* sink) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(mu_);
      sink->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(mu_);
    ++readers_done_;
    cv_.notify_all();
  };
  out_reader_ = std::thread(reader, p.stdout_fd, &out_);
  err_reader_ = std::thread(reader, p.stderr_fd, &err_);
}

Proc::~Proc() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  CloseStdin();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Proc::WriteStdin(const std::string& text) {
  if (stdin_fd_ >= 0) (void)WriteFully(stdin_fd_, text);
}

void Proc::CloseStdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void Proc::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Proc::Wait(std::chrono::milliseconds within) {
  if (status_) return status_;
  status_ = testing::WaitForExit(pid_, within);
  if (status_) {
    // The output is complete once the readers have seen the end of both pipes; a grandchild
    // holding them open would keep them going, so this wait is bounded too.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [this] { return readers_done_ == 2; });
  }
  return status_;
}

std::string Proc::Out() const {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}

std::string Proc::Err() const {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

bool Proc::WaitFor(const std::string& which, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string& text = which == "out" ? out_ : err_;
  return cv_.wait_for(lock, within, [&] { return pred(text); });
}

bool Proc::WaitForOut(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds within) {
  return WaitFor("out", pred, within);
}

bool Proc::WaitForErr(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds within) {
  return WaitFor("err", pred, within);
}

RunResult RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds within,
              const std::string& input, std::map<std::string, std::string> env) {
  const auto start = std::chrono::steady_clock::now();
  Proc p(std::move(argv), std::move(env));
  p.WriteStdin(input);
  p.CloseStdin();
  RunResult r;
  r.status = p.Wait(within);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

std::string BinaryPath(const std::string& name) { return std::string(OVRIN_BINARY_DIR) + "/" + name; }

std::string SourcePath(const std::string& relative) {
  return std::string(OVRIN_SOURCE_DIR) + "/" + relative;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "ovrin-tools-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ovrin::tools::e2e
