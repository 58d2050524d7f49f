// How the process hands memory back to the system: the allocator policy of a plugin that lives
// for hours inside its host and now and then builds a reply of megabytes.
//
// glibc's allocator as it comes maps every large buffer afresh (above its mmap threshold) and
// keeps small freed memory in up to eight arenas per core, each given back only from its top. A
// 4 MB service answer needs 25-30 MB of buffers (the body, the parsed document, the reply in
// pieces); mapping them, faulting them in page by page and unmapping them again for every call
// was a third of the call's CPU. So ConfigureAllocator sets:
//  - one arena for every thread: malloc_trim gives back whatever the main arena holds free, but
//    never shrinks a thread arena's top, so memory left at the top of a thread's arena would stay
//    for good. Measured with 64 calls in flight: the same rate as with an arena per thread;
//  - buffers up to 32 MiB (the most glibc allows) carved from that arena, and its top trimmed by
//    free() only past 64 MiB: while large frames follow one another, the next one reuses the
//    pages the last one freed (the peak stays that of one call);
// and what is kept is handed back once large frames stop: ReturnFreedMemoryAfterLargeFrames, 2 s
// after the last one, from a task-pool thread between tasks, or ReturnFreedMemory when the pool
// goes quiet (common/tasks.h).
// Against jemalloc and mimalloc (preloaded, bench_plugin --answer and --memory) this answers a
// 4 MB call faster (25 ms against 34-41 ms) and holds no more, without a new dependency.
//
// Threads: ConfigureAllocator once, at the start of main, before any thread starts; the others
// from any thread. The allocator calls do nothing under another C library (or a sanitizer's).
#pragma once

#include <chrono>
#include <cstddef>

namespace ovrin {

// Frames at least this large (read or written) mark large work (NoteLargeFrame).
inline constexpr size_t kLargeFrameBytes = 1024 * 1024;
// How long after the last large frame what it freed is kept for the next one.
inline constexpr std::chrono::milliseconds kKeepFreedMemoryFor{2000};

void ConfigureAllocator();
// Hands back everything the allocator holds free.
void ReturnFreedMemory();
// A frame of kLargeFrameBytes or more was read or written: what it frees is kept for the next one
// for kKeepFreedMemoryFor.
void NoteLargeFrame();
// ReturnFreedMemory once the last large frame is kKeepFreedMemoryFor old (at `now`), once per run
// of large frames; true when it handed memory back. One atomic load when nothing is kept.
bool ReturnFreedMemoryAfterLargeFrames(std::chrono::steady_clock::time_point now);
bool ReturnFreedMemoryAfterLargeFrames();

}  // namespace ovrin
