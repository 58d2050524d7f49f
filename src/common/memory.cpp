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
  // The number of arenas is left as it is: capping it at two per core cost the 64-in-flight rate
  // a tenth and more, and what the arenas keep free is handed back by ReturnFreedMemory anyway.
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ovrin
