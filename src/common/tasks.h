// Tasks: run a function on a thread of its own, without a limit on how many run at once.
//
// Threads are reused: a finished task's thread waits 2 seconds for the next task before it exits,
// so a steady stream of short tasks does not pay for a thread each, and after a burst the threads
// (and their memory) go away again. Task threads are detached; whatever a task touches it must own
// (shared ownership), since it may outlive the code that started it.
#pragma once

#include <chrono>
#include <functional>

#include "common/error.h"

namespace ovrin {

// Starts fn on a task thread. Fails (without running fn) only when the system refuses a thread.
// fn must not throw; an escaping exception ends the process.
Result<void> SpawnTask(std::function<void()> fn);

// Number of task threads alive, busy or idle (for tests and benchmarks).
size_t TaskThreadCount();

}  // namespace ovrin
