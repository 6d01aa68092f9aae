#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace lumetra::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // Private to the user: a lock file that others could open, they could hold.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot open {}", path.string()); }));
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      (void)::flock(m_fd, LOCK_UN);
      ::close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

FileLock::~FileLock() {
  if (m_fd >= 0) {
    // Unlocking first keeps the release independent of other descriptors of the file.
    (void)::flock(m_fd, LOCK_UN);
    ::close(m_fd);
  }
}

Status FileLock::lock() {
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot lock {}", m_path.string()); }));
    }
  }
  return {};
}

Status FileLock::lock(const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    return lock();
  }
  constexpr auto k_retry = std::chrono::milliseconds(50);
  // Only for the wait: it wakes as soon as a stop is requested.
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock guard(mutex);
  while (true) {
    if (LUMETRA_TRY(try_lock())) {
      return {};
    }
    (void)stopped.wait_for(guard, stop, k_retry, [] { return false; });
    if (stop.stop_requested()) {
      return fail(fmt::format("stopped waiting for the lock on {}", m_path.string()));
    }
  }
}

Result<bool> FileLock::try_lock() {
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return false;
    }
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot lock {}", m_path.string()); }));
    }
  }
  return true;
}

} // namespace lumetra::platform
