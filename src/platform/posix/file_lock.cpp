#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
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
