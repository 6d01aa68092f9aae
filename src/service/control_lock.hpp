#pragma once
// One start at a time of a self-started process of an install (the service, the dashboard):
// the check of what runs, the start of a new process and the wait until it answers are one
// step under the process's control lock (`control_lock_path`), so that starts at the same
// moment leave one process. The lock guards that step alone; a stop takes none.

#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/reporter.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace lumetra::service {

struct ControlLock {
  // None when the install folder cannot hold the lock file: no start can start a process
  // there either, and the start then fails with the folder's own error.
  std::optional<platform::FileLock> lock;
  bool waited = false; // another command held it first
};

// Takes the lock at `path`, creating its folder. A wait for another command's hold says after
// a second whom it waits for ("… waiting for another lumetra-mcp command (PID <pid>) to
// finish…" on `output.err`) and gives up after `give_up_after`: "gave up waiting for another
// lumetra-mcp command (PID <pid>) after <n> seconds: it holds <path>". Errors: "failed to lock
// <path>" with the OS error.
[[nodiscard]] Result<ControlLock> take_control_lock(const std::filesystem::path& path,
                                                    std::chrono::milliseconds give_up_after,
                                                    const platform::terminal::Reporter& output);

} // namespace lumetra::service
