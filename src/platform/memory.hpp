#pragma once
// Handing memory that the process has freed back to the system.

namespace lumetra::platform {

// Returns the free pages of the process's heap to the system, so that its resident size
// falls back after a burst of large blocks that the allocator would otherwise keep for
// reuse. Never fails; it may do nothing.
void release_free_memory();

} // namespace lumetra::platform
