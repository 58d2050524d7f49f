// The allocator policy (see memory.h for why).
#include "common/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovrin {

void ConfigureAllocator() {
#if defined(__GLIBC__)
  // Setting the threshold also ends glibc's dynamic raising of it (and of the trim threshold).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAllocationBytes));
  // Two arenas per core: tool calls run on threads of their own, and glibc would otherwise open
  // up to eight arenas per core, each keeping its own free memory. Small allocations are served
  // from the per-thread cache first, so the arenas' locks are seldom contended.
  mallopt(M_ARENA_MAX, 4);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ovrin
