#include "platform/std_stream.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>

namespace lumetra::platform {
namespace {

// Which of the descriptors 0, 1 and 2 were closed when the program started.
std::array<bool, 3> g_closed_at_start{};

// Holds SIGPIPE back on this thread for its lifetime. A write to a broken pipe then fails
// with EPIPE; the signal it leaves pending is taken off again unless one was pending before.
class SigpipeHold {
public:
  SigpipeHold() noexcept {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    m_was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    m_held = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old) == 0;
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

  ~SigpipeHold() {
    if (!m_held) {
      return;
    }
    if (m_broke && !m_was_pending) {
      const timespec no_wait{};
      while (sigtimedwait(&m_pipe, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

  void note_broken_pipe() noexcept { m_broke = true; }

private:
  sigset_t m_pipe{};
  sigset_t m_old{};
  bool m_held = false;
  bool m_was_pending = false;
  bool m_broke = false;
};

} // namespace

void reserve_std_streams() noexcept {
  const int saved_errno = errno;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is `fd` itself. Inherited by children on purpose: they get the
    // null device too instead of a closed stream.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
    g_closed_at_start[static_cast<std::size_t>(fd)] = true;
  }
  errno = saved_errno;
}

std::error_code write_std_stream(StdStream stream, std::string_view bytes) noexcept {
  if (stream == StdStream::Input) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  const int fd = stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  if (g_closed_at_start[static_cast<std::size_t>(fd)]) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  const int saved_errno = errno;
  std::error_code failure;
  {
    SigpipeHold hold;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      const int code = n < 0 ? errno : EIO; // a write of 0 bytes would never end
      if (code == EPIPE) {
        hold.note_broken_pipe();
      }
      failure = std::error_code(code, std::system_category());
      break;
    }
  }
  errno = saved_errno;
  return failure;
}

} // namespace lumetra::platform
