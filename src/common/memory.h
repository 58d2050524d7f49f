// How the process hands memory back to the system: the allocator policy of a plugin that lives
// for hours inside its host and now and then builds a reply of megabytes.
//
// glibc's allocator as it comes keeps what it freed: it raises its mmap threshold after every
// large free, so later large buffers are carved from its arenas instead of mapped, and an arena
// gives freed memory back only from its top; with one arena per thread that ever ran (up to eight
// per core) a few large answers leave a hundred megabytes behind. ConfigureAllocator fixes the
// threshold (buffers of 128 KiB and more are mapped, and unmapped the moment they are freed);
// ReturnFreedMemory hands back what the arenas hold free after a large reply.
// Measured against mimalloc and jemalloc (see bench_plugin --memory): lower peak and no more left
// behind, without a new dependency.
//
// Threads: ConfigureAllocator once, at the start of main, before any thread starts;
// ReturnFreedMemory from any thread. Both do nothing under another C library.
#pragma once

#include <cstddef>

namespace ovrin {

// Allocations at least this large get their own mapping, returned to the system on free.
inline constexpr size_t kMappedAllocationBytes = 128 * 1024;
// Frames at least this large are followed by ReturnFreedMemory.
inline constexpr size_t kLargeReplyBytes = 1024 * 1024;

void ConfigureAllocator();
void ReturnFreedMemory();

}  // namespace ovrin
