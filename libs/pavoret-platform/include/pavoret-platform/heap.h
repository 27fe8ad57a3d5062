#pragma once
// The C library's heap. glibc gives each thread that allocates while another
// holds the heap's lock an arena of its own, up to eight per core; each keeps
// its freed memory, so a program with many short-lived or mostly idle threads
// holds far more than it uses.
namespace pavoret::platform {

// Caps the number of heap arenas; call it first thing in main, before any
// thread starts. Returns false where the C library refuses (or has no such
// setting).
bool limit_heap_arenas(int count);

// Hands the heap's free pages back to the system. Memory freed in the middle
// of the heap (a stopped decoder's pictures) otherwise stays resident until
// it is reused. Costs a walk over the free blocks: call it after large frees,
// not on every one.
void release_free_heap();

// How many heap arenas the process has now (-1 where that cannot be told).
int heap_arena_count();

}  // namespace pavoret::platform
