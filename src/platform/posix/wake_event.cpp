// The wake event of a waiting thread: an eventfd, so that it can be polled together with a
// child's pidfd.
#include "platform/process.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace lumetra::platform {

Result<WakeEvent> WakeEvent::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return fail(Error::from_errno("cannot create a wake event"));
  }
  return WakeEvent(fd);
}

WakeEvent::WakeEvent(WakeEvent&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

WakeEvent& WakeEvent::operator=(WakeEvent&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

WakeEvent::~WakeEvent() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

void WakeEvent::raise() const noexcept {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and a full counter is raised already.
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::lower() const noexcept {
  std::uint64_t count = 0;
  while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

} // namespace lumetra::platform
