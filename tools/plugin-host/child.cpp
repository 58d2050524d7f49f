/*
 * Starts a plugin with three pipes in a process group of its own, and carries the bus over them.
 * ChildStream waits on the plugin's output together with a wake pipe, so Close can end a blocked
 * Read. Its writes are non-blocking and retry with short polls, so CloseInput can cut one off.
 * Sniff follows frame lengths to spot stray text. ChildProcess owns the pid, the stream and the
 * stderr descriptor, and reaps the process in Wait or in its destructor.
 */
#include "plugin-host/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ovrin::tools {
namespace {

Error ErrnoError(const std::string& op, int err) { return Error(op + ": " + std::strerror(err)); }

// How long a blocked write waits before it looks again at whether the input is being closed.
constexpr int kWritePollMillis = 50;
// Without a wake pipe (the system refused one), how often a reader looks at whether it was closed.
constexpr auto kClosedCheck = std::chrono::milliseconds(100);

}  // namespace

// Example with max 200µs: from 0, a wait of 80µs sets 50µs; then 120µs sets 100µs. A wait of 300µs
// halves that to 50µs, another to 25µs, which is below kGrowStart and so becomes zero. A wait no
// longer than the current window changes nothing.
void PollWindow::Waited(Nanos took) {
  if (took > current_ && took <= max_) {
    current_ = std::min(max_, std::max(kGrowStart, current_ * 2));
  } else if (took > max_) {
    current_ /= 2;
    if (current_ < kGrowStart) current_ = Nanos::zero();
  }
}

ChildStream::ChildStream(int from_child_fd, int to_child_fd)
    : from_child_fd_(from_child_fd), to_child_fd_(to_child_fd) {
  // Non-blocking on our end only (a pipe's two ends are separate open files), so that a plugin
  // that stops reading cannot pin a writer, and with it CloseInput, forever.
  ::fcntl(to_child_fd_, F_SETFL, ::fcntl(to_child_fd_, F_GETFL) | O_NONBLOCK);
}

ChildStream::~ChildStream() {
  CloseInput();
  ::close(from_child_fd_);
}

Result<size_t> ChildStream::Read(char* buf, size_t n) {
  using std::chrono::steady_clock;
  const auto began = poll_window_.enabled() ? steady_clock::now() : steady_clock::time_point();
  auto poll_for = poll_window_.current();  // polled once, before the first sleep
  for (;;) {
    if (closed_.load()) return ErrStreamClosed();
    // With a wake pipe the wait has no limit because Close wakes it; without one, it times out
    // every kClosedCheck so the loop looks at closed_ again.
    const Waited waited = WaitForInput(from_child_fd_, wake_.fd(),
                                       wake_.fd() >= 0 ? kWaitForever : kClosedCheck, poll_for);
    poll_for = PollWindow::Nanos::zero();
    if (waited == Waited::kFailed) return ErrnoError("poll", errno);
    if (waited == Waited::kWoken) return ErrStreamClosed();
    if (waited == Waited::kTimedOut) continue;
    const ssize_t got = ::read(from_child_fd_, buf, n);
    if (got > 0) {
      // `began` is taken once per Read, so the measured time spans every wait and retry of this
      // call.
      if (poll_window_.enabled()) poll_window_.Waited(steady_clock::now() - began);
      Sniff(buf, static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    if (got == 0) return ErrEOF();
    // EAGAIN right after poll reported input just means waiting again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return ErrnoError("read", errno);
  }
}

void ChildStream::Sniff(const char* p, size_t n) {
  constexpr size_t kShown = 64;
  std::lock_guard<std::mutex> g(sniff_mu_);
  // A header split across reads is finished byte by byte in header_, and the next `len` bytes are
  // then skipped as its body. Once stray_ is set, the loop never runs again.
  while (n > 0 && stray_.empty()) {
    if (body_left_ > 0) {
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(body_left_, n));
      body_left_ -= skip;
      p += skip;
      n -= skip;
      continue;
    }
    header_[header_have_++] = *p++;
    --n;
    if (header_have_ < pluginbus::kFrameHeaderBytes) continue;
    header_have_ = 0;
    const uint32_t len = pluginbus::DecodeFrameHeader(header_);
    if (!pluginbus::FrameLengthAllowed(len)) {
      // The header bytes plus what follows in this read, kShown bytes at most in all.
      stray_.assign(header_, pluginbus::kFrameHeaderBytes);
      stray_.append(p, std::min(n, kShown - pluginbus::kFrameHeaderBytes));
    } else {
      body_left_ = len;
    }
  }
}

std::string ChildStream::StrayOutput() const {
  std::lock_guard<std::mutex> g(sniff_mu_);
  return stray_;
}

Result<void> ChildStream::Write(const char* buf, size_t n) {
  std::lock_guard<std::mutex> g(write_mu_);
  while (n > 0) {
    // Looked at on every round, so CloseInput stops a blocked write within about kWritePollMillis.
    if (input_closing_.load() || to_child_fd_ < 0) return ErrStreamClosed();
    const ssize_t put = ::write(to_child_fd_, buf, n);
    if (put >= 0) {
      buf += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrnoError("write", errno);
    // The pipe is full: wait briefly for space and retry. The poll result is ignored because the
    // write is tried again either way.
    pollfd fd{to_child_fd_, POLLOUT, 0};
    (void)::poll(&fd, 1, kWritePollMillis);
  }
  return Ok();
}

void ChildStream::CloseInput() {
  // Set before taking write_mu_, which a blocked Write holds while it polls: that Write sees the
  // flag, returns and releases the mutex, so CloseInput does not wait on a plugin that never
  // reads.
  input_closing_.store(true);
  std::lock_guard<std::mutex> g(write_mu_);
  if (to_child_fd_ >= 0) {
    ::close(to_child_fd_);
    to_child_fd_ = -1;
  }
}

Result<void> ChildStream::Close() {
  CloseInput();
  // exchange makes Wake happen only once, however often Close is called.
  if (!closed_.exchange(true)) wake_.Wake();
  return Ok();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty()) return Error("start: no plugin command given");
  int in[2], out[2], err[2];
  // Close-on-exec on every end; the dup2 copies onto 0, 1 and 2 lose that flag, so only they reach
  // the plugin.
  if (::pipe2(in, O_CLOEXEC) != 0) return ErrnoError("start " + argv[0] + ": pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return ErrnoError("start " + argv[0] + ": pipe", e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return ErrnoError("start " + argv[0] + ": pipe", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The host blocks SIGINT and SIGTERM (a thread takes them with sigwait) and ignores SIGPIPE;
  // both a blocked mask and ignored signals survive exec, so the plugin gets clean defaults back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group id 0 makes the child lead a new group whose id is its pid, which Kill relies on when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env_copy;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Matches variable names, the text before '=': with env {"PATH=/x"}, the inherited PATH is
    // dropped and "PATH=/x" is appended after the inherited entries.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& add) {
      const size_t eq = add.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(add).substr(0, eq);
    });
    if (!replaced) env_copy.emplace_back(entry);
  }
  env_copy.insert(env_copy.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return Error("start " + argv[0] + ": " + std::strerror(rc));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stream_ = std::make_shared<ChildStream>(out[0], in[1]);
  child->stderr_fd_ = err[0];
  return child;
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    // Signals the whole group, so the blocking waitpid below can return.
    Kill(SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (stream_) (void)stream_->Close();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds within) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int st = 0;
    // Non-blocking reap every 5ms; r == 0 means the process is still running.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      raw_status_ = st;
      // Exit code 3 gives 3; death by signal 9 gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill(int sig) {
  // A negative pid addresses the process group; the guard keeps -1, which would mean every
  // permitted process, from being used.
  if (pid_ > 0) ::kill(-pid_, sig);
}

std::string ChildProcess::DescribeExit() const {
  if (!status_) return "still running";
  if (WIFSIGNALED(raw_status_)) {
    const int sig = WTERMSIG(raw_status_);
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "exit status " + std::to_string(*status_);
}

}  // namespace ovrin::tools
