// The log writer of a detached process: the process that appends what the detached program
// and everything it starts write to a bounded log stream, and rotates the file.
//
// It is forked from a process that may have other threads and never runs another program, so
// everything here is async-signal-safe: system calls on fixed buffers, no allocation, no
// locks. The paths, limits and descriptors were all prepared before the fork.
#include "platform/posix/process_start.hpp"
#include "platform/self_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace lumetra::platform::posix {
namespace {

constexpr int k_log_mode = 0644;

// One stream being written: where it comes from and the file it goes to.
struct Target {
  int source = -1;
  int file = -1;
  const char* path = nullptr;
  const char* rotated = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t size = 0;
};

std::uint64_t size_of(int fd) {
  struct stat info {};
  return fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

int open_log(const char* path) {
  return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, k_log_mode);
}

// The full file becomes "<file>.1", replacing an older one, and a new file is begun.
void rotate(Target& target) {
  (void)::rename(target.path, target.rotated);
  if (target.file >= 0) {
    ::close(target.file);
  }
  target.file = open_log(target.path);
  target.size = size_of(target.file);
}

// Appends the bytes, rotating the file whenever the next byte would pass the limit. What
// cannot be written (a full disk) is dropped: the writers are never held up by the log.
void append(Target& target, const char* data, std::size_t length) {
  while (length > 0) {
    if (target.file < 0 || target.size >= target.limit) {
      rotate(target);
      if (target.file < 0 || target.size >= target.limit) {
        return; // the file could not be replaced
      }
    }
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, target.limit - target.size));
    const ssize_t written = ::write(target.file, data, room);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    target.size += static_cast<std::uint64_t>(written);
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Moves the descriptors each target uses to 3 and up, in order, closes every other one and
// puts the null device on the standard streams.
void keep_only(std::array<Target, 3>& targets, std::size_t count, int max_fd) {
  std::array<int, 6> lifted{};
  for (std::size_t i = 0; i < count; ++i) {
    lifted[2 * i] = ::fcntl(targets[i].source, F_DUPFD_CLOEXEC, 3 + 2 * static_cast<int>(count));
    lifted[2 * i + 1] = ::fcntl(targets[i].file, F_DUPFD_CLOEXEC, 3 + 2 * static_cast<int>(count));
  }
  for (std::size_t i = 0; i < count; ++i) {
    targets[i].source = ::dup3(lifted[2 * i], 3 + 2 * static_cast<int>(i), O_CLOEXEC);
    targets[i].file = ::dup3(lifted[2 * i + 1], 4 + 2 * static_cast<int>(i), O_CLOEXEC);
  }
  const int first_free = 3 + 2 * static_cast<int>(count);
  if (::close_range(static_cast<unsigned>(first_free), ~0U, 0) != 0) {
    for (int fd = first_free; fd < max_fd; ++fd) {
      ::close(fd);
    }
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) {
    (void)::dup2(null, fd);
  }
  if (null > 2) {
    ::close(null);
  }
}

} // namespace

void LogWriterPlan::retitle() const {
  if (m_arguments == nullptr || m_arguments_size == 0) {
    return;
  }
  // The area ends with a null byte, so the kernel shows it as a list of arguments.
  const std::size_t length = std::min(m_title.size(), m_arguments_size - 1);
  std::memset(m_arguments, 0, m_arguments_size);
  std::memcpy(m_arguments, m_title.data(), length);
}

void LogWriterPlan::run() const {
  ExecPlan::reset_signals();
  // A file past the size limit (ulimit -f) fails the write with EFBIG instead of ending the
  // writer, and the bytes are dropped as those of a full disk are.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
  // A fork of its starter that runs no program: its name and its command line say what it
  // is (ps, top), in place of the starter's.
  (void)::prctl(PR_SET_NAME, k_log_writer_name);
  retitle();
  std::array<Target, 3> targets{};
  std::size_t count = 0;
  for (const Stream& stream : m_streams) {
    if (stream.source >= 0) {
      targets[count++] = {stream.source,          stream.file,  stream.path.c_str(),
                          stream.rotated.c_str(), stream.limit, 0};
    }
  }
  keep_only(targets, count, m_max_fd);
  for (std::size_t i = 0; i < count; ++i) {
    targets[i].size = size_of(targets[i].file);
  }
  std::array<char, 64 * 1024> buffer{};
  std::size_t open = count;
  while (open > 0) {
    std::array<pollfd, 3> fds{};
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = {targets[i].source, POLLIN, 0};
    }
    if (::poll(fds.data(), count, -1) < 0) {
      continue; // EINTR
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (targets[i].source < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(targets[i].source, buffer.data(), buffer.size());
      if (n > 0) {
        append(targets[i], buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Every writer has closed the stream: the program's tree is gone.
        ::close(targets[i].source);
        targets[i].source = -1;
        --open;
      }
    }
  }
  ::_exit(0);
}

} // namespace lumetra::platform::posix
