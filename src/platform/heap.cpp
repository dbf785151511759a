#include "platform/heap.hpp"

#include <malloc.h>

namespace gate {

namespace {
constexpr int kLargeBlockBytes = 1 << 20;
}

void keep_large_blocks_off_heap() { ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); }

void release_free_heap() { ::malloc_trim(0); }

}  // namespace gate
