#pragma once
// Handing memory that the process has freed back to the system.

#include <cstddef>

namespace lumetra::platform {

// Blocks of at least `bytes` are mapped each on its own and handed back to the system as
// soon as they are freed, however many came and went before. Without it the allocator raises
// that bound after each large block it frees and keeps the next ones in the free space of
// every thread's heap, where no later release reaches them. Process-wide; never fails.
void map_large_blocks_apart(std::size_t bytes);

// Returns the free pages of the process's heap to the system, so that its resident size
// falls back after a burst of large blocks that the allocator would otherwise keep for
// reuse. Never fails; it may do nothing.
void release_free_memory();

} // namespace lumetra::platform
