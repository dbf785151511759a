#pragma once
// The process heap as the allocator holds it.
//
// glibc keeps memory a program has freed in its arenas (one per thread that
// allocated, up to 8 per core). A sync pass frees tens of MiB at a time (the
// replaced snapshot's tables, libgit2's object buffers, the parse buffers of
// the validation) on several threads; left to glibc, the pieces stay
// resident and pin each other's pages, a little more after every pass, and
// glibc's moving mmap threshold pulls ever larger blocks into the arenas.
// So large blocks get mappings of their own, given back when freed, and
// what the arenas keep free is given back after each pass.
namespace gate {

// Blocks from 1 MiB up are mapped on their own and unmapped when freed
// (a fixed M_MMAP_THRESHOLD). Call once at process start, before threads.
void keep_large_blocks_off_heap();

// The opposite, for a short-lived helper process that allocates and frees
// blocks of tens of MiB in turn (each a fresh mapping would fault in every
// page anew): blocks up to 32 MiB come from the heap, and freed ones are
// kept for the next allocation rather than given back.
void reuse_large_blocks();

// Gives every free page of every arena back to the system (malloc_trim);
// the memory stays usable. Costs a walk over the free chunks: call it after
// a large piece of work, never per request.
void release_free_heap();

}  // namespace gate
