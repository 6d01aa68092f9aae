// Freed heap pages handed back, through glibc's mallopt and malloc_trim.

#include "platform/memory.hpp"

#include <climits>
#include <malloc.h>

namespace lumetra::platform {

void map_large_blocks_apart(std::size_t bytes) {
#if defined(__GLIBC__)
  // A bound set by hand is never moved by the allocator itself.
  (void)mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

} // namespace lumetra::platform
