// Whether another thread is asleep in a given system call, as the kernel reports it: for a test
// that must act only once a thread is blocked (a Close meant to wake a blocked reader), where a
// fixed sleep would only make that likely. Wait for it with WaitUntil (sync.h).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace ovrin::testing {

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process sleeps in system call `nr` (SYS_read, SYS_poll, ...).
// The kernel names the call only while the thread is off the CPU; a running thread reads
// "running", and a thread that has gone reads nothing: both false.
inline bool BlockedInSyscall(pid_t tid, long nr) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long got = -1;
  return static_cast<bool>(in >> got) && got == nr;
}

}  // namespace ovrin::testing
