// Tasks: functions run on pooled threads.
//
// TaskPool runs at most a fixed number of tasks at once; tasks beyond that wait in a queue, first
// in first out, and a task that has not started can be taken back out (Withdraw). A running task
// whose work is no longer wanted may be let off the limit (Uncount): it runs on to its end, but
// the next queued task starts beside it at once, on a thread of its own, as long as the pool's
// ceiling of threads allows. SpawnTask runs a task on a pool without a limit, for the few
// long-lived tasks that must never wait behind others.
//
// Threads are reused: a finished task's thread waits for the next task for a while (the linger)
// before it exits (a new task goes to the thread that finished last, whose caches are warmest,
// or to one just finishing, which then needs no waking), so a steady stream of short tasks does
// not pay for a thread each, and after a burst the threads (and their stacks) go away again; the
// last of them to go tells the program's memory hooks (OnPoolQuiet, common/memory_hooks.h), and
// every worker does after each task it ran (OnTaskDone). Worker threads are detached; whatever a
// task touches it must own (shared ownership), since it may outlive the code that started it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"

namespace ovrin {

// Threads: every operation may be called from any thread, also from inside a task.
// Ownership: the queue and the workers' bookkeeping are shared with the worker threads, so tasks
// still queued when the pool object is destroyed run all the same, and the workers then exit
// after their linger. The pool never waits for a task, and its lock is never held while a task
// runs or a thread is started.
class TaskPool {
 public:
  using TaskId = uint64_t;

  // `max_running` >= 1: the most tasks that run at once and count against the limit; the pool
  // never has more than `max_threads` threads (at least `max_running`), whatever is let off the
  // limit.
  explicit TaskPool(size_t max_running,
                    std::chrono::milliseconds linger = std::chrono::milliseconds(2000));
  TaskPool(size_t max_running, size_t max_threads,
           std::chrono::milliseconds linger = std::chrono::milliseconds(2000));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; it runs as soon as a thread is free. Fails (and fn is dropped unrun) only when no
  // thread is alive to run it and the system refuses a new one. fn must not throw; an escaping
  // exception ends the process.
  Result<TaskId> Submit(std::function<void()> fn);

  // Takes a task that is still queued back out and hands it to the caller, who then decides what
  // becomes of it; an empty function when the task has already started (or is unknown).
  std::function<void()> Withdraw(TaskId id);

  // Lets a running task off the limit: from now on it does not count against max_running, so a
  // queued task may start in its place (on a new thread, within max_threads). False when the task
  // is not running (queued, finished, unknown) or was let off before.
  bool Uncount(TaskId id);

  size_t Threads() const;  // alive, busy or idle
  size_t Busy() const;     // running a task, counted or not
  size_t Queued() const;   // waiting for a thread

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts fn on a thread of the process-wide pool that has no limit. Fails (without running fn)
// only when the system refuses a thread. fn must not throw.
Result<void> SpawnTask(std::function<void()> fn);

// Number of threads of the SpawnTask pool, busy or idle (for tests and benchmarks).
size_t TaskThreadCount();

}  // namespace ovrin
