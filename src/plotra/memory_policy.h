// plotra-plugin's allocator policy: how a plugin that lives for hours inside its host, and now and
// then builds a reply of megabytes, hands memory back to the system.
//
// glibc's allocator as it comes maps every large buffer afresh (above its mmap threshold) and
// keeps small freed memory in up to eight arenas per core, each given back only from its top. A
// 4 MB service answer needs 25-30 MB of buffers (the body, the parsed document, the reply in
// pieces); mapping them, faulting them in page by page and unmapping them again for every call
// was much of the call's CPU. So UseMemoryPolicy sets:
//  - one arena for every thread: malloc_trim gives back whatever the main arena holds free, but
//    never shrinks a thread arena's top, so memory left at the top of a thread's arena would stay
//    for good. The price is the arena's lock: with dozens of calls in flight the request reader
//    and the workers wait for it now and then (more context switches per call). Two arenas, or
//    glibc's default count, leave tens of megabytes held after bursts of large answers; larger
//    per-thread caches and more fast bins did not lower the waits. jemalloc takes the waits away
//    (with its decay off and its arenas purged at the moments below), but a few per cent of a
//    small call's CPU is all it buys, against a higher peak in bursts and more held after them;
//    mimalloc as it comes spent twice the CPU on a 4 MB answer, at four times the peak;
//  - buffers up to 32 MiB (the most glibc allows) carved from that arena, and its top trimmed by
//    free() only past 64 MiB: while large frames follow one another, the next one reuses the
//    pages the last one freed (the peak stays that of one call);
//  - libcurl's small calloc and realloc blocks taken through malloc and free: glibc serves neither
//    from the per-thread cache, so each took the one arena's lock, and libcurl makes several on
//    every transfer (its request state, its header and URL buffers);
// and hands back what is kept once large frames stop: kKeepFreedMemoryFor after the last one,
// from a task-pool thread between tasks, and whenever a task pool goes quiet (the memory hooks of
// common/memory_hooks.h).
//
// Threads: UseMemoryPolicy once, at the start of main, before any thread starts; the others from
// any thread. The allocator calls do nothing under another C library (or a sanitizer's).
#pragma once

#include <chrono>

namespace ovrin::plotra {

// How long after the last large frame what it freed is kept for the next one.
inline constexpr std::chrono::milliseconds kKeepFreedMemoryFor{2000};

// Sets the allocator's thresholds and libcurl's allocator, and installs the memory hooks below.
void UseMemoryPolicy();

// Hands back everything the allocator holds free.
void ReturnFreedMemory();
// A large frame was read or written: what it frees is kept for the next one for
// kKeepFreedMemoryFor.
void NoteLargeFrame();
// ReturnFreedMemory once the last large frame is kKeepFreedMemoryFor old (at `now`), once per run
// of large frames; true when it handed memory back. One atomic load when nothing is kept.
bool ReturnFreedMemoryAfterLargeFrames(std::chrono::steady_clock::time_point now);
bool ReturnFreedMemoryAfterLargeFrames();

}  // namespace ovrin::plotra
