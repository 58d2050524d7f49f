// The allocator policy (see memory_policy.h for why).
#include "plotra/memory_policy.h"

#include <atomic>
#include <cstdint>

#include "common/memory_hooks.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovrin::plotra {
namespace {

// The largest mapping threshold glibc accepts (half its 64 MiB arena heap on 64-bit systems).
constexpr int kMappedAllocationBytes = 32 << 20;
constexpr int kTrimThresholdBytes = 64 << 20;

// When the last large frame was noted (steady clock ticks), and whether memory is kept for it.
std::atomic<int64_t> last_large_frame{0};
std::atomic<bool> keeping{false};

}  // namespace

void UseMemoryPolicy() {
#if defined(__GLIBC__)
  // Setting the thresholds also ends glibc's dynamic raising of them.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
  MemoryHooks hooks;
  hooks.large_buffer = &NoteLargeFrame;
  // A host that keeps sending small requests never lets the pool go quiet: what large frames left
  // for reuse is handed back between its tasks instead, once they have stopped.
  hooks.task_done = [] { (void)ReturnFreedMemoryAfterLargeFrames(); };
  hooks.pool_quiet = &ReturnFreedMemory;
  SetMemoryHooks(hooks);
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void NoteLargeFrame() {
  last_large_frame.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
  keeping.store(true, std::memory_order_release);
}

bool ReturnFreedMemoryAfterLargeFrames(std::chrono::steady_clock::time_point now) {
  if (!keeping.load(std::memory_order_acquire)) return false;
  const std::chrono::steady_clock::time_point last{
      std::chrono::steady_clock::duration(last_large_frame.load(std::memory_order_relaxed))};
  if (now - last < kKeepFreedMemoryFor) return false;
  // One thread hands back; a large frame noted meanwhile only loses its reuse.
  if (!keeping.exchange(false, std::memory_order_acq_rel)) return false;
  ReturnFreedMemory();
  return true;
}

bool ReturnFreedMemoryAfterLargeFrames() {
  // The clock is read only when something is kept: pool threads call this after every task.
  if (!keeping.load(std::memory_order_relaxed)) return false;
  return ReturnFreedMemoryAfterLargeFrames(std::chrono::steady_clock::now());
}

}  // namespace ovrin::plotra
