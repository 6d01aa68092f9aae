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

namespace lumetra::service {

struct ControlLock {
  platform::FileLock lock;
  bool waited = false; // another command held it first
};

// Takes the lock at `path`, creating its folder. A wait for another command's hold says after
// a second whom it waits for ("… waiting for another lumetra-mcp command (PID <pid>) to
// finish…" on `output.err`) and gives up after `give_up_after`: "gave up waiting for another
// lumetra-mcp command (PID <pid>) after <n> seconds: it holds <path>". A folder that cannot
// hold the lock fails the start before anything runs: "cannot create folder <folder>" with the
// OS error, or "failed to lock <path>" over the error of opening or locking the file.
[[nodiscard]] Result<ControlLock> take_control_lock(const std::filesystem::path& path,
                                                    std::chrono::milliseconds give_up_after,
                                                    const platform::terminal::Reporter& output);

} // namespace lumetra::service
