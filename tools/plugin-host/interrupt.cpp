/*
 * Turns SIGINT, SIGTERM and SIGHUP into cancellations: Install blocks them once and starts a
 * detached thread that takes them with sigwait. The first signal is recorded, wakes `wake_` and
 * runs the installed cancel callback. A second signal before Rearm runs the force-exit hook and
 * ends the process with status 130.
 */
#include "plugin-host/interrupt.h"

#include <signal.h>

#include <cstdio>
#include <thread>

namespace ovrin::tools {
namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// The function-local static makes this run once. pthread_sigmask blocks only in the calling thread
// and the threads it starts later, so this must run before other threads exist for the signals to
// reach sigwait alone.
Interrupts& Interrupts::Install() {
  static Interrupts* instance = [] {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto* i = new Interrupts();
    std::thread([i] { i->Loop(); }).detach();
    return i;
  }();
  return *instance;
}

Interrupts::Interrupts() = default;

void Interrupts::Rearm() {
  // Drained before the count is reset: a signal landing in between leaves a byte behind and
  // wakes the reader once more, which is better than a signal counted but never seen.
  wake_.Drain();
  first_signal_.store(0);
  count_.store(0);
}

void Interrupts::SetCancel(CancelFunc cancel) {
  std::lock_guard<std::mutex> g(mu_);
  cancel_ = std::move(cancel);
  // A cancel set after a signal has already arrived runs at once, so a call that starts late is
  // still cancelled.
  if (cancel_ && Interrupted()) cancel_();
}

void Interrupts::ClearCancel() {
  std::lock_guard<std::mutex> g(mu_);
  cancel_ = nullptr;
}

void Interrupts::SetForceExit(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(mu_);
  force_exit_ = std::move(hook);
}

void Interrupts::Loop() {
  const sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    const int n = count_.fetch_add(1) + 1;
    if (n == 1) {
      first_signal_.store(sig);
      wake_.Wake();
      CancelFunc cancel;
      {
        std::lock_guard<std::mutex> g(mu_);
        // The callback is copied under the lock and called outside it, so it may call SetCancel or
        // ClearCancel without deadlocking on `mu_`.
        cancel = cancel_;
      }
      if (cancel) cancel();
      continue;
    }
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      hook = force_exit_;
    }
    std::fputs("plugin-host: interrupted again, stopping now\n", stderr);
    if (hook) hook();
    std::_Exit(130);
  }
}

}  // namespace ovrin::tools
