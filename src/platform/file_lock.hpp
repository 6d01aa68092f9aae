#pragma once
// Exclusive advisory locks on dedicated lock files, shared between processes.
//
// The lock belongs to the open file description: a second FileLock on the same path in the
// same process waits (or reports busy) like another process would. It is released when the
// FileLock dies, and by the OS when the process ends.

#include "common/error.hpp"

#include <filesystem>
#include <stop_token>

namespace lumetra::platform {

class FileLock {
public:
  // Opens (creating when missing, with mode 0600, never truncating) the lock file without
  // locking it.
  [[nodiscard]] static Result<FileLock> open(const std::filesystem::path& path);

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
  // Takes the lock when it is free: true when held now, false when another holder has it.
  [[nodiscard]] Result<bool> try_lock();

private:
  FileLock(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd = -1;
  std::filesystem::path m_path;
};

} // namespace lumetra::platform
