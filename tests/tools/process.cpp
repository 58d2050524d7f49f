/*
 * Starts a tool as a child process with pipes on its three standard streams, with a collector
 * reading each output pipe, so tests can feed input, watch output and wait with a deadline. Proc's
 * status_ holds the exit status once seen; Wait caches it, and Signal and the destructor's kill
 * act only before it is set. RunToEnd is the one-shot path: spawn, write and close stdin, wait,
 * then copy both outputs. The other helpers build paths, read files and permission bits, and make
 * a self-deleting temporary directory.
 */
#include "process.h"

#include "common/stream.h"
#include "process_spawn.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovrin::tools::e2e {

Proc::Proc(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  const testing::SpawnedProcess p = testing::SpawnWithPipes(argv, env);
  pid_ = p.pid;
  stdin_fd_ = p.stdin_fd;
  stdout_fd_ = p.stdout_fd;
  stderr_fd_ = p.stderr_fd;
  // Reading starts right after the spawn, so the child's output is drained while the test runs.
  out_.Start(stdout_fd_);
  err_.Start(stderr_fd_);
}

Proc::~Proc() {
  // Killing a child that is still running ends its side of the pipes, so the joins below can
  // return.
  if (!status_) testing::KillAndReap(pid_);
  CloseStdin();
  out_.Join();
  err_.Join();
  ::close(stdout_fd_);
  ::close(stderr_fd_);
}

void Proc::WriteStdin(const std::string& text) {
  if (stdin_fd_ >= 0) (void)WriteFully(stdin_fd_, text);
}

void Proc::CloseStdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    // Marked closed so a later call, such as the destructor's after RunToEnd's, does not close the
    // descriptor again.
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
    // err_ gets only what is left of the shared two seconds: if out_ ends after 500 ms, err_ waits
    // at most about 1500 ms; if out_ never ends, err_ is not waited for.
    if (out_.WaitForEnd(std::chrono::seconds(2))) {
      err_.WaitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
    }
  }
  return status_;
}

std::string Proc::Out() const { return out_.Text(); }

std::string Proc::Err() const { return err_.Text(); }

bool Proc::WaitForOut(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds within) {
  return out_.WaitFor(pred, within);
}

bool Proc::WaitForErr(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds within) {
  return err_.WaitFor(pred, within);
}

RunResult RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds within,
              const std::string& input, std::map<std::string, std::string> env) {
  const auto start = std::chrono::steady_clock::now();
  Proc p(std::move(argv), std::move(env));
  p.WriteStdin(input);
  // Closing stdin right after the input lets a program that reads to end of input finish.
  p.CloseStdin();
  RunResult r;
  r.status = p.Wait(within);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

// Appended in place: GCC 12 at -O1 warns (wrongly) about a temporary in `dir + "/" + name`.
std::string BinaryPath(const std::string& name) {
  std::string path = OVRIN_BINARY_DIR;
  path.append("/").append(name);
  return path;
}

std::string SourcePath(const std::string& relative) {
  std::string path = OVRIN_SOURCE_DIR;
  path.append("/").append(relative);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps only the permission bits: a regular file with st_mode 0100755 gives 0755.
  return st.st_mode & 0777;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "ovrin-tools-XXXXXX").string();
  // mkdtemp fills in the Xs inside the buffer, so templ then holds the created directory's path.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ovrin::tools::e2e
