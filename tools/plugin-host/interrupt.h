// Ctrl-C for a program that waits on other threads.
//
// Install blocks SIGINT, SIGTERM and SIGHUP in the calling thread (so in every thread started
// after it) and takes them on one thread of its own with sigwait, where ordinary code may run:
// no work happens in a signal handler. A signal cancels the call in progress (its context's cancel
// operation, which makes the connection send a CANCEL) and makes wake_fd() readable for a thread
// that waits for input. A second signal runs the force-exit hook and ends the process with 130.
//
// Threads: Install once, from main, before any other thread exists. Everything else from any
// thread; mu_ guards the cancel operation and the hook.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/context.h"
#include "plugin-host/wake.h"

namespace ovrin::tools {

class Interrupts {
 public:
  // The process's one instance; also ignores SIGPIPE (a write to a plugin that died is an error
  // value, not the end of the host).
  static Interrupts& Install();

  // The operation that the next signal calls (empty: none). Calls it at once when a signal has
  // already arrived, so a signal that lands just before a call starts is not lost.
  void SetCancel(CancelFunc cancel);
  void ClearCancel();
  // Run (on the signal thread) before the process ends on a second signal.
  void SetForceExit(std::function<void()> hook);

  bool Interrupted() const { return count_.load() > 0; }
  // The number of the first signal taken, or 0.
  int Signal() const { return first_signal_.load(); }
  // Readable once a signal has arrived (stays readable until Rearm).
  int wake_fd() const { return wake_.fd(); }

  // Forgets the signals taken so far, for the shell once it has dealt with a Ctrl-C: the next
  // signal counts as a first one again (it cancels, it does not end the process), and wake_fd()
  // is no longer readable.
  void Rearm();

 private:
  Interrupts();
  void Loop();

  std::atomic<int> count_{0};
  std::atomic<int> first_signal_{0};
  const WakePipe wake_;

  std::mutex mu_;  // guards cancel_ and force_exit_
  CancelFunc cancel_;
  std::function<void()> force_exit_;
};

// Sets the cancel operation for the life of the scope.
class InterruptScope {
 public:
  InterruptScope(Interrupts* interrupts, CancelFunc cancel) : interrupts_(interrupts) {
    if (interrupts_ != nullptr) interrupts_->SetCancel(std::move(cancel));
  }
  ~InterruptScope() {
    if (interrupts_ != nullptr) interrupts_->ClearCancel();
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Interrupts* interrupts_;
};

}  // namespace ovrin::tools
