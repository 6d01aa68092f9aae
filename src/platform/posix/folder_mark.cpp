// A served folder held open with a shared lock, and its reading from /proc.
#include "platform/folder_mark.hpp"

#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// A descriptor's fdinfo is a few short lines, and one line for each lock on it.
constexpr std::uint64_t k_max_fdinfo_bytes = 64 * 1024;

// True when the fdinfo of a descriptor lists a lock that it holds.
bool holds_lock(const std::filesystem::path& fdinfo) {
  const auto text = read_file(fdinfo, k_max_fdinfo_bytes);
  return text && (text->starts_with("lock:") || text->find("\nlock:") != std::string::npos);
}

// An empty folder name is the current folder, as it is for the files named below it.
std::filesystem::path folder_or_current(const std::filesystem::path& folder) {
  return folder.empty() ? std::filesystem::path(".") : folder;
}

} // namespace

Result<FolderMark> FolderMark::hold(const std::filesystem::path& folder) {
  int fd = -1;
  do {
    fd = ::open(folder_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot open {}", folder.string()); }));
  }
  FolderMark mark(fd);
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot lock {}", folder.string()); }));
    }
  }
  return mark;
}

FolderMark::FolderMark(FolderMark&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FolderMark& FolderMark::operator=(FolderMark&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

FolderMark::~FolderMark() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

void FolderMark::leave() const noexcept {
  if (m_fd >= 0) {
    (void)::flock(m_fd, LOCK_UN);
  }
}

FolderHold folder_hold(const ProcessHandle& process, const std::filesystem::path& folder) {
  struct stat wanted {};
  if (::stat(folder_or_current(folder).c_str(), &wanted) != 0) {
    return FolderHold::None;
  }
  const std::filesystem::path proc = fmt::format("/proc/{}", process.pid());
  FolderHold hold = FolderHold::None;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
    struct stat held {};
    // Through the link to what the descriptor names, as it is named in this process.
    if (::stat(entry.path().c_str(), &held) != 0 || held.st_dev != wanted.st_dev ||
        held.st_ino != wanted.st_ino) {
      continue;
    }
    hold = holds_lock(proc / "fdinfo" / entry.path().filename()) ? FolderHold::InService
                                                                 : FolderHold::Leaving;
    if (hold == FolderHold::InService) {
      break;
    }
  }
  // Read first, confirmed after: while the held process runs, its id is not another's.
  return process.running() ? hold : FolderHold::None;
}

} // namespace lumetra::platform
