/*
 * Runs a program under forkpty so tests can type into it and wait on what it shows. The
 * constructor builds the child's argv and environment before forking it onto a 120x40 terminal,
 * then hands the master side to the collector. The waits either consult that collector or probe
 * the terminal's modes until a deadline. Wait keeps the exit status, which the destructor checks
 * to decide whether the child must still be killed before the master is closed.
 */
#include "pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/stream.h"
#include "process_spawn.h"

extern char** environ;

namespace ovrin::tools::e2e {

// Counts non-overlapping matches because each search restarts past the previous match, so "aaaa"
// holds "aa" twice, not three times.
size_t Count(const std::string& hay, const std::string& text, size_t from) {
  size_t n = 0;
  for (size_t pos = hay.find(text, from); pos != std::string::npos;
       pos = hay.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

PtyProc::PtyProc(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Keeps an inherited entry only when its name, the text before '=', is not overridden; the
    // overrides are appended afterwards, so each name appears once.
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_entries.push_back(entry);
  }
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_entries and argv, which live until the constructor returns, well
  // past the execve.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 120;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) std::abort();
  // In the child, exit status 127 marks an execve that failed.
  if (pid_ == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  screen_.Start(master_);
}

PtyProc::~PtyProc() {
  // Skipped once Wait has recorded an exit status.
  if (!status_) testing::KillAndReap(pid_);
  // The reader ends when the terminal's last user is gone; a grandchild holding it is bounded.
  screen_.WaitForEnd(std::chrono::seconds(5));
  ::close(master_);
  screen_.Join();
}

void PtyProc::Type(const std::string& keys) {
  (void)WriteFully(master_, keys);
}

std::string PtyProc::Screen() const { return screen_.Text(); }

bool PtyProc::WaitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds within) {
  return screen_.WaitFor(pred, within);
}

bool PtyProc::WaitForText(const std::string& text, std::chrono::milliseconds within, size_t from,
                          size_t times) {
  return WaitFor([&](const std::string& s) { return Count(s, text, from) >= times; }, within);
}

bool PtyProc::WaitForLineEditing(std::chrono::milliseconds within) {
  // The modes change without any output to wait on, so this one wait looks again every 5 ms.
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    termios t{};
    // A cleared ICANON means the program reads key by key; a failed tcgetattr counts as not yet.
    if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
    // The deadline is checked after the probe, so even a zero wait looks once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> PtyProc::Wait(std::chrono::milliseconds within) {
  // A recorded status comes back at once; a timeout leaves status_ empty, so the destructor still
  // kills the child.
  if (status_) return status_;
  status_ = testing::WaitForExit(pid_, within);
  return status_;
}

}  // namespace ovrin::tools::e2e
