/*
 * Sets glibc malloc's process-wide thresholds and trims its free memory on request.
 */
#include "platform/heap.hpp"

#include <malloc.h>

namespace gate {

namespace {
constexpr int kLargeBlockBytes = 1 << 20;
constexpr int kReusedBlockBytes = 32 << 20;  // glibc's largest mmap threshold
}

void keep_large_blocks_off_heap() { ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); }

// Trimming starts at 64 MiB, so a freed 32 MiB block at the heap's top is kept.
void reuse_large_blocks() {
  ::mallopt(M_MMAP_THRESHOLD, kReusedBlockBytes);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kReusedBlockBytes);
}

void release_free_heap() { ::malloc_trim(0); }

}  // namespace gate
