// The allocator policy (see memory_policy.h for why).
#include "plotra/memory_policy.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/memory_hooks.h"
#include "plotra/http.h"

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

#if defined(__GLIBC__)
// Requests up to this size are served from the thread's own cache (glibc's tcache holds chunks
// for requests of up to 1032 bytes) without the arena's lock.
constexpr size_t kThreadCachedBytes = 1024;

// glibc's calloc and realloc never use the per-thread cache: each takes the one arena's lock, and
// libcurl makes several of both on every transfer (its request state, its growing header and
// URL buffers). For small blocks these go through malloc and free instead, which the cache
// serves; larger ones keep the C library's own (calloc skips clearing fresh pages, realloc may
// grow a block where it lies).
void* CurlCalloc(size_t count, size_t size) {
  if (size != 0 && count > kThreadCachedBytes / size) return std::calloc(count, size);
  const size_t bytes = count * size;
  void* p = std::malloc(bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

void* CurlRealloc(void* ptr, size_t size) {
  if (ptr == nullptr) return std::malloc(size);
  const size_t have = malloc_usable_size(ptr);
  if (size == 0 || size > kThreadCachedBytes || have > kThreadCachedBytes) {
    return std::realloc(ptr, size);
  }
  if (size <= have) return ptr;
  void* grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, ptr, have);
  std::free(ptr);
  return grown;
}

void CurlFree(void* ptr) { std::free(ptr); }
void* CurlMalloc(size_t size) { return std::malloc(size); }
char* CurlStrdup(const char* text) { return ::strdup(text); }
#endif

}  // namespace

void UseMemoryPolicy() {
#if defined(__GLIBC__)
  // Setting the thresholds also ends glibc's dynamic raising of them.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  http::UseLibcurlAllocator({.malloc = &CurlMalloc,
                             .free = &CurlFree,
                             .realloc = &CurlRealloc,
                             .strdup = &CurlStrdup,
                             .calloc = &CurlCalloc});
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
