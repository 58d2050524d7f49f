#include "common/memory_hooks.h"

#include <atomic>

namespace ovrin {
namespace {

// Each hook on its own: a program's hooks are plain functions, so a caller that reads one while
// another thread sets them sees either the old one or the new one, both callable.
std::atomic<void (*)()> large_buffer_hook{nullptr};
std::atomic<void (*)()> task_done_hook{nullptr};
std::atomic<void (*)()> pool_quiet_hook{nullptr};

void call(const std::atomic<void (*)()>& hook) {
  if (auto* fn = hook.load(std::memory_order_relaxed)) fn();
}

}  // namespace

void SetMemoryHooks(const MemoryHooks& hooks) {
  large_buffer_hook.store(hooks.large_buffer, std::memory_order_relaxed);
  task_done_hook.store(hooks.task_done, std::memory_order_relaxed);
  pool_quiet_hook.store(hooks.pool_quiet, std::memory_order_relaxed);
}

void OnLargeBuffer() { call(large_buffer_hook); }
void OnTaskDone() { call(task_done_hook); }
void OnPoolQuiet() { call(pool_quiet_hook); }

}  // namespace ovrin
