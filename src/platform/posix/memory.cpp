// Freed heap pages handed back, through glibc's malloc_trim.

#include "platform/memory.hpp"

#include <malloc.h>

namespace lumetra::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

} // namespace lumetra::platform
