#pragma once
// Exclusive advisory locks on dedicated lock files (or on folders), shared between processes.
//
// The lock belongs to the open file description: a second FileLock on the same path in the
// same process waits (or reports busy) like another process would. It is released when the
// FileLock dies, and by the OS when the process ends.

#include "common/error.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace lumetra::platform {

// How a wait for a lock that another holder has is told and bounded.
struct LockWait {
  std::stop_token stop; // a stop requested ends the wait at once
  // Called once when the lock is still held by another after `notice_after`, with the
  // process that holds it when it can be seen.
  std::function<void(std::optional<Pid> holder)> on_waiting;
  std::chrono::milliseconds notice_after{1000};
  // The wait fails after this long, with `LockHeld` attached; none waits without a bound.
  std::optional<std::chrono::milliseconds> give_up_after;
};

// The cause of a wait that gave up: the process that held the lock, when it can be seen.
struct LockHeld {
  std::optional<Pid> holder;
};

class FileLock {
public:
  // Opens (creating when missing, with mode 0600, never truncating) the lock file without
  // locking it.
  [[nodiscard]] static Result<FileLock> open(const std::filesystem::path& path);
  // Opens a folder that is there, to lock it as a whole: for writers that take turns at the
  // files in a folder that is not ours, where no lock file of ours belongs.
  [[nodiscard]] static Result<FileLock> open_folder(const std::filesystem::path& folder);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits until the lock is held.
  [[nodiscard]] Status lock();
  // Waits until the lock is held or a stop is requested on `stop`, which ends the wait at
  // once ("stopped waiting for the lock on <path>"). The lock is tried again every 50 ms.
  [[nodiscard]] Status lock(const std::stop_token& stop);
  // Waits as `wait` says, trying again every 50 ms: "stopped waiting for the lock on
  // <path>", "timed out waiting for the lock on <path>" (with `LockHeld`).
  [[nodiscard]] Status lock(const LockWait& wait);
  // Takes the lock when it is free: true when held now, false when another holder has it.
  [[nodiscard]] Result<bool> try_lock();
  // The process that holds the lock on this file now, as /proc/locks tells it; none when it
  // is free or its holder cannot be seen.
  [[nodiscard]] std::optional<Pid> holder() const;

private:
  [[nodiscard]] Status lock_blocking(const LockWait& wait);
  FileLock(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd = -1;
  std::filesystem::path m_path;
};

} // namespace lumetra::platform
