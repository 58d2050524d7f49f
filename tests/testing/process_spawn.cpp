/*
 * Starts a test's child with pipes on its three standard streams and an environment merged over
 * this process's own, then reaps it by SIGKILL or by polling with a deadline. Start failures abort
 * the binary. Exit statuses follow the shell convention of 128 plus the signal number.
 */
#include "process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace ovrin::testing {

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

SpawnedProcess SpawnWithPipes(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  // The pipes are close-on-exec so the child inherits none of the parent's ends; dup2 onto 0, 1
  // and 2 clears that flag on the copies the child keeps.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // Entries from env override inherited ones. Because the map is sorted, the child's environment
  // comes out in key order, and entries without '=' are dropped.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  SpawnedProcess p;
  // posix_spawn does no PATH search, so argv[0] must be a path.
  const int rc = ::posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    std::abort();
  }
  p.stdin_fd = in[1];
  p.stdout_fd = out[0];
  p.stderr_fd = err[0];
  return p;
}

std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // A child killed by SIGKILL (9) yields 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 5 ms, so the wait can run up to one interval past the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ovrin::testing
