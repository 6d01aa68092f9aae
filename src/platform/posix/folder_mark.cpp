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

// How the kernel names a held folder after it was removed: its last path, marked deleted.
std::string removed_name(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(folder_or_current(folder), ec);
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) {
    path = path.parent_path();
  }
  return path.string() + " (deleted)";
}

// Whether the descriptor `entry` (its facts `held`) is the folder that had this name before
// it was removed: a folder with no name left, whose last path was the folder's.
bool is_removed_folder(const std::filesystem::path& entry, const struct stat& held,
                       const std::string& removed) {
  if (!S_ISDIR(held.st_mode) || held.st_nlink != 0) {
    return false;
  }
  return link_target(entry).string() == removed;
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
  // A folder removed while its holder runs is still the folder it serves; a new folder made
  // under its name since is another.
  struct stat wanted {};
  const bool present = ::stat(folder_or_current(folder).c_str(), &wanted) == 0;
  const std::string removed = removed_name(folder);
  const std::filesystem::path proc = fmt::format("/proc/{}", process.pid());
  FolderHold hold = FolderHold::None;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
    struct stat held {};
    // Through the link to what the descriptor names, as it is named in this process.
    if (::stat(entry.path().c_str(), &held) != 0) {
      continue;
    }
    const bool same = present && held.st_dev == wanted.st_dev && held.st_ino == wanted.st_ino;
    if (!same && !is_removed_folder(entry.path(), held, removed)) {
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
