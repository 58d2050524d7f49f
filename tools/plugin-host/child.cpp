#include "plugin-host/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

// Polls without sleeping until `fds` have news or `window` has passed; poll's result (0: none).
// Each round yields the CPU: the threads that make the news (the plugin's, the service's) may be
// waiting for this very CPU, and without the yield they waited for our time slice to run out (on
// two CPUs, every other run of the benchmark was as slow as not polling at all).
int PollBusily(pollfd* fds, int nfds, std::chrono::nanoseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    const int r = ::poll(fds, nfds, 0);
    if (r != 0 || std::chrono::steady_clock::now() >= until) return r;
    ::sched_yield();
  }
}

}  // namespace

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
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

ChildStream::~ChildStream() {
  CloseInput();
  ::close(from_child_fd_);
  if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
  if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
}

Result<size_t> ChildStream::Read(char* buf, size_t n) {
  using std::chrono::steady_clock;
  const auto began = poll_window_.enabled() ? steady_clock::now() : steady_clock::time_point();
  auto poll_for = poll_window_.current();  // polled once, before the first sleep
  for (;;) {
    if (closed_.load()) return ErrStreamClosed();
    pollfd fds[2] = {{from_child_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const int nfds = wake_fds_[0] >= 0 ? 2 : 1;
    int r = 0;
    if (poll_for > PollWindow::Nanos::zero()) {
      r = PollBusily(fds, nfds, poll_for);
      poll_for = PollWindow::Nanos::zero();
    }
    // Without a wake pipe (the system refused one) fall back on looking at closed_ now and then.
    if (r == 0) r = ::poll(fds, nfds, nfds == 2 ? -1 : 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (nfds == 2 && fds[1].revents != 0) return ErrStreamClosed();
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(from_child_fd_, buf, n);
    if (got > 0) {
      if (poll_window_.enabled()) poll_window_.Waited(steady_clock::now() - began);
      Sniff(buf, static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    if (got == 0) return ErrEOF();
    if (errno == EINTR || errno == EAGAIN) continue;
    return ErrnoError("read", errno);
  }
}

void ChildStream::Sniff(const char* p, size_t n) {
  constexpr size_t kShown = 64;
  std::lock_guard<std::mutex> g(sniff_mu_);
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
    if (input_closing_.load() || to_child_fd_ < 0) return ErrStreamClosed();
    const ssize_t put = ::write(to_child_fd_, buf, n);
    if (put >= 0) {
      buf += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrnoError("write", errno);
    pollfd fd{to_child_fd_, POLLOUT, 0};
    (void)::poll(&fd, 1, kWritePollMillis);
  }
  return Ok();
}

void ChildStream::CloseInput() {
  input_closing_.store(true);
  std::lock_guard<std::mutex> g(write_mu_);
  if (to_child_fd_ >= 0) {
    ::close(to_child_fd_);
    to_child_fd_ = -1;
  }
}

Result<void> ChildStream::Close() {
  CloseInput();
  if (!closed_.exchange(true) && wake_fds_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wake_fds_[1], &byte, 1);
  }
  return Ok();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty()) return Error("start: no plugin command given");
  int in[2], out[2], err[2];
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
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      raw_status_ = st;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill(int sig) {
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
