#include "platform/std_stream.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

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

bool reopen_std_streams_without_reader(const std::filesystem::path& out,
                                       const std::filesystem::path& err) noexcept {
  bool replaced = false;
  for (const auto& [fd, path] : {std::pair{STDOUT_FILENO, &out}, std::pair{STDERR_FILENO, &err}}) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
      continue;
    }
    // The write end of a pipe that nothing reads any more polls as an error.
    pollfd probe{fd, POLLOUT, 0};
    if (::poll(&probe, 1, 0) != 1 || (probe.revents & POLLERR) == 0) {
      continue;
    }
    const int file = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) {
      continue;
    }
    replaced = ::dup2(file, fd) == fd || replaced;
    ::close(file);
  }
  return replaced;
}

} // namespace lumetra::platform
