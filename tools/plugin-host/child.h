// A plugin process as the host sees it: started with its standard input and output as the bus
// stream and its standard error as a separate pipe, in a process group of its own.
//
// The group matters twice: Ctrl-C in the terminal reaches only the host, which then withdraws the
// call with a CANCEL instead of the plugin dying under it; and when the host has to kill a plugin
// that does not end, helpers the plugin started (a shell script's `sleep`) go with it instead of
// keeping the output pipe open.
//
// Threads: Spawn, Wait, Kill and the destructor belong to the owning thread. The stream may be
// read by one thread (the connection's read loop) and written by others (the frame writer
// serialises them) while the owner calls CloseInput or Close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/stream.h"
#include "plugin-host/wake.h"
#include "pluginbus/framing.h"

namespace ovrin::tools {

// How long a reader polls for data before it sleeps, adapted to how long its recent waits took
// (the rule of the kernel's haltpoll idle governor). The window grows, doubling from kGrowStart up
// to the maximum, after a wait that outlasted it but ended within the maximum (a longer poll would
// have caught the data), and halves after a wait longer than the maximum (polling would not have
// paid off). So polling happens while answers come back within the maximum, and a peer whose
// answers take milliseconds, or one at rest, soon costs no polling at all.
//
// Threads: the one reader that owns it.
class PollWindow {
 public:
  using Nanos = std::chrono::nanoseconds;
  static constexpr Nanos kGrowStart = std::chrono::microseconds(50);

  // max <= 0: never polls.
  explicit PollWindow(Nanos max) : max_(max) {}

  bool enabled() const { return max_ > Nanos::zero(); }
  Nanos current() const { return current_; }
  // A wait that began with the current window ended after `took`.
  void Waited(Nanos took);

 private:
  Nanos max_;
  Nanos current_{0};
};

// The bus stream over the plugin's pipes. Unlike FdStream it can close the plugin's input while
// the read loop is still blocked on its output (that is how a host ends a plugin, and the plugin
// still has unregistrations to send), and Close wakes a blocked reader instead of waiting for it.
class ChildStream : public ByteStream {
 public:
  // Takes ownership of both descriptors.
  ChildStream(int from_child_fd, int to_child_fd);
  ~ChildStream() override;
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  // ErrEOF when the plugin closed its output (or exited); ErrStreamClosed after Close.
  Result<size_t> Read(char* buf, size_t n) override;
  // Fails with ErrStreamClosed once the input is closed, "write: <errno text>" when the plugin is
  // gone (EPIPE).
  Result<void> Write(const char* buf, size_t n) override;
  // Closes the input and wakes the reader, which then returns ErrStreamClosed. Repeatable.
  Result<void> Close() override;

  // Lets Read poll the plugin's output for up to `max` before it sleeps, while the plugin's frames
  // have been following one another that closely (PollWindow). On a virtual machine a CPU with
  // nothing to run halts, and waking it for a reader that slept costs tens of microseconds (an
  // interrupt through the hypervisor): a server relaying many quick calls pays that on every
  // reply. Off unless set; call before reading starts.
  void SetBusyPoll(std::chrono::microseconds max) { poll_window_ = PollWindow(max); }

  // Closes the plugin's standard input only (the plugin sees end of input); reading goes on.
  // A write in progress is abandoned within a fraction of a second. Repeatable.
  void CloseInput();

  // The first bytes (at most 64) of what the plugin wrote on its standard output that cannot be
  // the start of a frame, or "" while everything read has been frames. A frame's length comes
  // first and is at most 16 MiB, so a line of text (whose first byte is printable) never reads as
  // one: this is how a plugin that prints to its standard output is told from one that closed it.
  // Any thread.
  std::string StrayOutput() const;

 private:
  // Follows the frame boundaries in the bytes read, looking only at lengths (the read loop's
  // reader does the decoding); stops at the first length that no frame may have.
  void Sniff(const char* p, size_t n);

  const int from_child_fd_;
  PollWindow poll_window_{PollWindow::Nanos::zero()};  // the reader's
  int to_child_fd_;         // guarded by write_mu_; -1 once closed
  const WakePipe wake_;     // Close wakes a reader waiting for the plugin's output
  std::mutex write_mu_;     // held for a whole Write, and while the input is closed
  std::atomic<bool> input_closing_{false};
  std::atomic<bool> closed_{false};

  mutable std::mutex sniff_mu_;  // guards the members below (the read loop writes, others read)
  char header_[pluginbus::kFrameHeaderBytes] = {};  // a frame header as far as it has come
  size_t header_have_ = 0;
  uint64_t body_left_ = 0;
  std::string stray_;  // set once, when a length no frame may have was seen
};

class ChildProcess {
 public:
  // Starts argv (argv[0] looked up in PATH when it has no slash) with this process's environment,
  // in which each "NAME=VALUE" of `env` adds or replaces a variable. Its standard error goes to a
  // pipe that stderr_fd() reads. Errors: "start <argv0>: <reason>" (not found, not executable).
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env = {});

  // Kills the process group if the process still runs, and reaps the process.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::shared_ptr<ChildStream>& stream() const { return stream_; }
  // The read end of the plugin's standard error; owned by this object.
  int stderr_fd() const { return stderr_fd_; }

  // Waits at most `within` for the process to exit; its exit status, or 128 + the signal that
  // ended it, or nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds within);
  // The exit status when the process has been reaped, else nullopt (does not wait).
  std::optional<int> status() const { return status_; }
  // "exit status 3" or "killed by signal 9 (Killed)"; "still running" before it was reaped.
  std::string DescribeExit() const;
  // Sends `sig` to the plugin's process group.
  void Kill(int sig);

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  std::shared_ptr<ChildStream> stream_;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  int raw_status_ = 0;  // as waitpid reported it, once status_ is set
};

}  // namespace ovrin::tools
