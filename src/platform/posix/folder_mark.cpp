// A served folder held open with a shared lock, and its reading from /proc.
#include "platform/folder_mark.hpp"

#include "common/number.hpp"
#include "common/strings.hpp"
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// A descriptor's fdinfo is a few short lines, and one line for each lock on it.
constexpr std::uint64_t k_max_fdinfo_bytes = 64 * 1024;
// The kernel's lock table has a line for each lock of the machine.
constexpr std::uint64_t k_max_lock_table_bytes = 4 * 1024 * 1024;

// The sign of a mark is the length of a shared record lock that its descriptor holds from this
// offset: [k_sign_offset, k_sign_offset + sign]. Such a lock belongs to the open file (an
// "open file description" lock), so no other descriptor of the process that the holder closes
// drops it, and it moves from one length to another in one step.
constexpr off_t k_sign_offset = 1;

// One lock of a line of the lock table or of a descriptor's fdinfo, as the kernel writes it:
// "<id>: <kind> <ADVISORY|MANDATORY> <READ|WRITE> <pid> <device>:<inode> <start> <end>"; none
// for a lock that waits ("<id>: -> ...") and a line of another form.
struct LockLine {
  std::string kind;   // "FLOCK", "POSIX", "OFDLCK", "LEASE", ...
  std::string access; // "READ" for a shared lock
  std::string pid;
  std::string start;
  std::string end;
};

std::optional<LockLine> read_lock_line(std::string_view line) {
  std::vector<std::string_view> words;
  for (const std::string_view word : strings::split(line, ' ')) {
    if (const std::string_view trimmed = strings::trim(word); !trimmed.empty()) {
      words.push_back(trimmed);
    }
  }
  if (words.size() != 8 || !words[0].ends_with(':') || words[1] == "->") {
    return std::nullopt;
  }
  return LockLine{std::string(words[1]), std::string(words[3]), std::string(words[4]),
                  std::string(words[6]), std::string(words[7])};
}

// The locks of a descriptor, from its fdinfo: the lines after "lock:".
std::vector<LockLine> descriptor_locks(const std::filesystem::path& fdinfo) {
  std::vector<LockLine> locks;
  const auto text = read_file(fdinfo, k_max_fdinfo_bytes);
  if (!text) {
    return locks;
  }
  for (std::string_view line : strings::split(*text, '\n')) {
    if (line.starts_with("lock:")) {
      line.remove_prefix(std::string_view("lock:").size());
      std::string tabs_as_blanks(line);
      std::ranges::replace(tabs_as_blanks, '\t', ' ');
      if (const auto lock = read_lock_line(tabs_as_blanks)) {
        locks.push_back(*lock);
      }
    }
  }
  return locks;
}

// The hold of one descriptor: none without the mark's lock, else its sign when it shows one.
std::optional<FolderHold> hold_of(const std::filesystem::path& fdinfo) {
  const std::vector<LockLine> locks = descriptor_locks(fdinfo);
  if (std::ranges::none_of(locks, [](const LockLine& lock) {
        return lock.kind == "FLOCK" && lock.access == "READ";
      })) {
    return std::nullopt;
  }
  FolderHold hold;
  for (const LockLine& lock : locks) {
    const auto start = number::parse_decimal<std::uint64_t>(lock.start);
    const auto end = number::parse_decimal<std::uint64_t>(lock.end);
    if (lock.kind == "OFDLCK" && start == static_cast<std::uint64_t>(k_sign_offset) && end &&
        *end - *start <= k_max_folder_sign) {
      hold.sign = static_cast<std::uint32_t>(*end - *start);
    }
  }
  return hold;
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

Status FolderMark::show(std::uint32_t sign) const {
  const auto set = [this](short type, off_t start, off_t length) -> Status {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (::fcntl(m_fd, F_OFD_SETLK, &lock) != 0) {
      return fail(Error::from_errno("cannot show the sign of a folder mark"));
    }
    return {};
  };
  // The part past the new sign goes, then the lock reaches it: a shorter sign is shown by the
  // first step, a longer one by the second, and the other step changes nothing.
  LUMETRA_TRY(set(F_UNLCK, k_sign_offset + static_cast<off_t>(sign) + 1, 0));
  return set(F_RDLCK, k_sign_offset, static_cast<off_t>(sign) + 1);
}

std::optional<FolderHold> folder_hold(const ProcessHandle& process,
                                      const std::filesystem::path& folder) {
  // A folder removed while its holder runs is still the folder it serves; a new folder made
  // under its name since is another.
  struct stat wanted {};
  const bool present = ::stat(folder_or_current(folder).c_str(), &wanted) == 0;
  const std::string removed = removed_name(folder);
  const std::filesystem::path proc = fmt::format("/proc/{}", process.pid());
  std::optional<FolderHold> hold;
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
    hold = hold_of(proc / "fdinfo" / entry.path().filename());
    if (hold) {
      break;
    }
  }
  // Read first, confirmed after: while the held process runs, its id is not another's.
  return process.running() ? hold : std::nullopt;
}

std::optional<std::vector<Pid>> shared_lock_holders() {
  const auto table = read_file("/proc/locks", k_max_lock_table_bytes);
  if (!table) {
    return std::nullopt;
  }
  std::vector<Pid> holders;
  for (const std::string_view line : strings::split(*table, '\n')) {
    const auto lock = read_lock_line(line);
    if (!lock || lock->kind != "FLOCK" || lock->access != "READ") {
      continue;
    }
    // 0 names a holder that this process cannot see (another pid namespace).
    const auto pid = number::parse_decimal<std::uint32_t>(lock->pid);
    if (pid && *pid != 0 && std::ranges::find(holders, static_cast<Pid>(*pid)) == holders.end()) {
      holders.push_back(static_cast<Pid>(*pid));
    }
  }
  return holders;
}

} // namespace lumetra::platform
