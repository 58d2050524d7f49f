// Moments when a program may want to hand freed memory back to the system.
//
// The libraries know when memory-heavy work ends: a frame of a megabyte or more has been read or
// written, a pooled thread has finished a task, a task pool has gone quiet after a burst. What to
// do then (keep the freed memory for the next large frame, trim the allocator, nothing at all) is
// the program's choice, made once at the start of main with SetMemoryHooks; a program that sets
// none pays one relaxed atomic load at each of these moments.
//
// Threads: SetMemoryHooks from any thread, usually once before others start; the hooks are then
// called from whatever thread reaches the moment, never with a library lock held, and must be
// safe to call from several threads at once.
#pragma once

#include <cstddef>

namespace ovrin {

// Frames at least this large (read or written) count as large work (OnLargeBuffer).
inline constexpr size_t kLargeBufferBytes = 1024 * 1024;

struct MemoryHooks {
  // A buffer of kLargeBufferBytes or more (a frame read or written) was used; it is released by
  // the time the work around it ends.
  void (*large_buffer)() = nullptr;
  // A pooled thread finished a task and released what the task held, before it takes the next.
  void (*task_done)() = nullptr;
  // A task pool's last thread is leaving after a whole linger without work, and tasks have run
  // since the pool last went quiet: whatever a burst freed is no longer wanted by the pool.
  void (*pool_quiet)() = nullptr;
};

// Replaces the hooks (all of them; a null member is no hook).
void SetMemoryHooks(const MemoryHooks& hooks);

// Called by the libraries at the moments above.
void OnLargeBuffer();
void OnTaskDone();
void OnPoolQuiet();

}  // namespace ovrin
