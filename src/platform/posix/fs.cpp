/*
 * Opens, reads, writes, renames and removes files through POSIX calls, turning errno into errors
 * that name the path. File owns one descriptor, and the whole-file readers build on it, examining
 * the open descriptor before they read. Renames and removals flush the folder afterwards, because
 * the change of a name is durable only once its folder is on disk. When that flush fails the call
 * reports an error although the name has already changed.
 */
#include "platform/fs.hpp"
#include "platform/posix/fs_paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// O_NONBLOCK lets a read open of a FIFO without a writer return at once, so that the readers below
// can refuse it instead of hanging, and O_NOCTTY keeps a terminal from becoming the controlling
// one. ReadWriteCreate keeps existing content, WriteTruncate drops it, and CreateNew fails when
// the name is taken, even by a dangling link.
int open_flags(OpenMode mode) {
  switch (mode) {
  case OpenMode::Read:
    return O_RDONLY | O_NONBLOCK | O_NOCTTY;
  case OpenMode::WriteTruncate:
    return O_WRONLY | O_CREAT | O_TRUNC;
  case OpenMode::ReadWriteCreate:
    return O_RDWR | O_CREAT;
  case OpenMode::CreateNew:
    return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

// What a file that is not a regular one is, for the refusal.
std::string_view file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a special file";
}

// "16 MiB", "4 KiB" or "100 bytes".
std::string size_text(std::uint64_t bytes) {
  // A unit is used only when it divides the size evenly: 1536 stays "1536 bytes", and 0 gives "0
  // bytes".
  constexpr std::uint64_t k_kib = 1024;
  if (bytes >= k_kib * k_kib && bytes % (k_kib * k_kib) == 0) {
    return fmt::format("{} MiB", bytes / (k_kib * k_kib));
  }
  if (bytes >= k_kib && bytes % k_kib == 0) {
    return fmt::format("{} KiB", bytes / k_kib);
  }
  return fmt::format("{} bytes", bytes);
}

// Joins seconds and nanoseconds into one number, so 2 s and 5 ns become 2000000005.
FileStamp stamp_of(const struct stat& info) {
  constexpr std::int64_t k_ns_per_s = 1'000'000'000;
  return FileStamp{.device = static_cast<std::uint64_t>(info.st_dev),
                   .inode = static_cast<std::uint64_t>(info.st_ino),
                   .size = static_cast<std::uint64_t>(info.st_size),
                   .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * k_ns_per_s +
                                  static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

} // namespace

namespace posix {

Status sync_directory(const std::filesystem::path& parent) {
  // The parent of a bare name such as "a.txt" is empty and means the current folder.
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        Error::from_errno([&] { return fmt::format("cannot open folder {}", dir.string()); }));
  }
  if (::fsync(fd) != 0) {
    // The error is built before the close, which could change errno.
    Error error =
        Error::from_errno([&] { return fmt::format("cannot flush folder {}", dir.string()); });
    ::close(fd);
    return fail(std::move(error));
  }
  ::close(fd);
  return {};
}

// Resolves links in the last component until the path is no link, whether or not it exists. The 40
// steps end a loop of links, and the path reached by then is returned without an error.
std::filesystem::path follow_links(std::filesystem::path path) {
  for (int step = 0; step < 40; ++step) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) {
      return path;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) {
      return path;
    }
    if (target.is_absolute()) {
      path = target;
      continue;
    }
    // A relative target is read from the folder that holds the link as the kernel finds it:
    // a ".." in it leaves that folder's real location, not the path's text.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // If /a is a link to /x/y and /a/l points to "../b", the result is /x/y/../b, which is /x/b;
    // joining the text alone and tidying it would give /b. A folder that cannot be resolved is
    // used as written.
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    path = (ec ? folder : real) / target;
  }
  return path;
}

} // namespace posix

std::filesystem::path link_target(const std::filesystem::path& path) {
  return posix::follow_links(path);
}

// The permissions matter only when the call creates the file, and the umask narrows them.
// O_CLOEXEC keeps the descriptor out of programs started later.
Result<File> File::open(const std::filesystem::path& path, OpenMode mode, unsigned permissions) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot open {}", path.string()); }));
  }
  return File(fd, path);
}

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

// The file held so far is closed first and a failure of that close is dropped, as in the
// destructor; a caller that must know calls close itself.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

File::~File() {
  (void)close();
}

// One write may take fewer bytes than offered, so the rest is offered again: of 10 bytes with 4
// taken, the next call gets 6. After a failure, part of the bytes may already be in the file.
Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot write {}", m_path.string()); }));
    }
    // Without this case a write that takes nothing would repeat forever.
    if (n == 0) {
      return fail(fmt::format("cannot write {}: failed to write whole buffer", m_path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// May fill less than the buffer; 0 means the end of the file, or an empty buffer.
Result<std::size_t> File::read_some(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot read {}", m_path.string()); }));
    }
  }
}

// Flushes the file itself, not its name in the folder, which is the work of sync_directory.
Status File::sync() {
  if (::fsync(m_fd) != 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot flush {}", m_path.string()); }));
  }
  return {};
}

Status File::set_permissions(unsigned permissions) {
  if (::fchmod(m_fd, static_cast<mode_t>(permissions)) != 0) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot set permissions of {}", m_path.string()); }));
  }
  return {};
}

// A change of owner can clear the set-user-ID and set-group-ID bits, so permissions that include
// them have to be set after it.
Status File::set_owner(std::uint32_t owner, std::uint32_t group) {
  if (::fchown(m_fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot set the owner of {}", m_path.string()); }));
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat info {};
  if (::fstat(m_fd, &info) != 0) {
    return fail(
        Error::from_errno([&] { return fmt::format("cannot examine {}", m_path.string()); }));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

Result<FileStamp> File::stamp() const {
  struct stat info {};
  if (::fstat(m_fd, &info) != 0) {
    return fail(
        Error::from_errno([&] { return fmt::format("cannot examine {}", m_path.string()); }));
  }
  return stamp_of(info);
}

Status File::close() {
  if (m_fd < 0) {
    return {};
  }
  // The descriptor is given up before the call, so a second close does nothing, even after a
  // failure. EINTR is not retried: Linux has released the number by then, and another thread may
  // already have it for a file of its own.
  const int fd = std::exchange(m_fd, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return fail(Error::from_errno([&] { return fmt::format("cannot close {}", m_path.string()); }));
  }
  return {};
}

// Follows links, so a dangling link gives none just as a missing file does; other failures, such
// as a folder that may not be searched, are errors. The mask keeps the permission and set-ID bits
// and drops the type: 0100644 becomes 0644.
Result<std::optional<FileFacts>> examine_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return fail(Error::from_errno([&] { return fmt::format("cannot examine {}", path.string()); }));
  }
  return FileFacts{.stamp = stamp_of(info),
                   .regular = S_ISREG(info.st_mode),
                   .permissions = static_cast<unsigned>(info.st_mode) & 07777U,
                   .owner = static_cast<std::uint32_t>(info.st_uid),
                   .group = static_cast<std::uint32_t>(info.st_gid),
                   .links = static_cast<std::uint64_t>(info.st_nlink)};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  StampedBytes read = LUMETRA_TRY(read_file_stamped(path, max_bytes));
  return std::move(read.bytes);
}

// The checks use the open descriptor, so they hold for the very file that is read, even if its
// name is given to another meanwhile. The stamp is taken before the reading, so a change made
// during it shows as a difference from a later stamp.
Result<StampedBytes> read_file_stamped(const std::filesystem::path& path, std::uint64_t max_bytes) {
  File file = LUMETRA_TRY(File::open(path, OpenMode::Read));
  struct stat info {};
  if (::fstat(file.native_handle(), &info) != 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot examine {}", path.string()); }));
  }
  if (S_ISDIR(info.st_mode)) {
    // What reading a folder gives anyway, with its OS code.
    return fail(Error::os(std::error_code(EISDIR, std::system_category()))
                    .context(fmt::format("cannot read {}", path.string())));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("cannot read {}: it is {}, not a regular file", path.string(),
                            file_type_name(info.st_mode)));
  }
  const auto too_large = [&] {
    return fail(Error::typed(FileTooLarge{}, fmt::format("cannot read {}: it is larger than {}",
                                                         path.string(), size_text(max_bytes))));
  };
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return too_large();
  }
  StampedBytes read{.bytes = {}, .stamp = stamp_of(info)};
  // Only a hint, at most max_bytes by now. Files in /proc report a size of 0 and still have
  // content, so the loop reads until the end instead of stopping at st_size.
  read.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const std::size_t n = LUMETRA_TRY(file.read_some(buffer));
    if (n == 0) {
      return read;
    }
    // Exactly max_bytes passes. With a limit of 100000, chunks of 65536 and 40000 bytes would make
    // 105536, and the whole read fails rather than return a part.
    if (read.bytes.size() + n > max_bytes) {
      return too_large(); // it grew while it was read
    }
    read.bytes.append(buffer, n);
  }
}

// Reads from an offset to the end, keeping the last bytes when there are more than max_bytes. The
// cut goes by bytes, so the text may begin inside a line or a UTF-8 character.
Result<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t offset,
                                   std::uint64_t max_bytes) {
  File file = LUMETRA_TRY(File::open(path, OpenMode::Read));
  struct stat info {};
  if (::fstat(file.native_handle(), &info) != 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot examine {}", path.string()); }));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("cannot read {}: it is {}, not a regular file", path.string(),
                            file_type_name(info.st_mode)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // An offset past the end means that the file is now shorter than it was, so reading starts over
  // at 0. That keeps start within size, and the subtraction below cannot wrap.
  std::uint64_t start = offset <= size ? offset : 0;
  // With size 1000, offset 200 and a limit of 300, 800 bytes remain and start moves to 700.
  if (size - start > max_bytes) {
    start = size - max_bytes;
  }
  if (::lseek(file.native_handle(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot seek {}", path.string()); }));
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < max_bytes) {
    const std::size_t n = LUMETRA_TRY(file.read_some(buffer));
    if (n == 0) {
      break;
    }
    // A file that grows during the reading may yield more than was counted, so the last chunk is
    // cut to the room left.
    bytes.append(buffer, std::min<std::uint64_t>(n, max_bytes - bytes.size()));
  }
  return bytes;
}

// A name already taken is an error and stays untouched, with test and rename in one step. False
// means that the kernel or file system does not know this kind of rename: nothing has moved, and
// the caller needs another way.
Result<bool> rename_to_free_name(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) {
      return false;
    }
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot rename {} to {}", from.string(), to.string()); }));
  }
  LUMETRA_TRY(posix::sync_directory(to.parent_path()));
  return true;
}

// Removes a link itself rather than its target, and a missing name is an error.
Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot remove {}", path.string()); }));
  }
  return posix::sync_directory(path.parent_path());
}

// Other processes see either the old file or the new one under the name `to`, with no moment in
// between. Both names must lie on one file system, or the rename fails.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot rename {} to {}", from.string(), to.string()); }));
  }
  return posix::sync_directory(to.parent_path());
}

// The standard call fails when the folder named by the environment does not exist, and /tmp then
// stands in.
std::filesystem::path system_temp_folder() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : base;
}

Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix) {
  const std::filesystem::path base = system_temp_folder();
  // The six X are overwritten in place, so the pattern holds the real name after the call.
  std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot create a private folder in {}", base.string()); }));
  }
  return std::filesystem::path(pattern);
}

// A best effort that reports nothing. The folder is read through links, while `path` is examined
// and changed as itself, so a link there does not pass the change on to its target.
void own_like_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  struct stat parent {};
  struct stat made {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &parent) != 0 ||
      ::lstat(path.c_str(), &made) != 0) {
    return;
  }
  if (made.st_uid != parent.st_uid || made.st_gid != parent.st_gid) {
    // Where this process may not give it away, it stays its own, as it would be anyway.
    (void)::lchown(path.c_str(), parent.st_uid, parent.st_gid);
  }
}

Status create_directories(const std::filesystem::path& path, NewFolderOwner owner) {
  const auto context = [&] { return fmt::format("cannot create folder {}", path.string()); };
  std::error_code ec;
  // An existing folder is left as it is, owner and mode included, and an empty path counts as
  // present.
  if (path.empty() || std::filesystem::is_directory(path, ec)) {
    return {};
  }
  // Every missing folder from the outermost one in, each private to the user.
  std::filesystem::path partial;
  // For "a/b/c" the steps are "a", "a/b" and "a/b/c". The parent of the first is empty, which
  // own_like_folder takes as the current folder.
  for (const auto& part : path) {
    const std::filesystem::path parent = partial;
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (owner == NewFolderOwner::LikeItsParent) {
        own_like_folder(partial, parent);
      }
    } else if (errno != EEXIST) {
      // EEXIST is passed over, since the outer folders usually exist and another process may make
      // one at the same moment.
      return fail(Error::from_errno(context));
    }
  }
  // EEXIST also comes when a plain file has the name, so the result is checked once more; without
  // an OS code the error is not_a_directory.
  if (!std::filesystem::is_directory(path, ec)) {
    return fail(
        Error::os(ec ? ec : std::make_error_code(std::errc::not_a_directory)).context(context()));
  }
  return {};
}

// The whole path must exist, since a missing component is an error here, unlike in link_target.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    return fail(Error::os(ec).context(fmt::format("cannot resolve {}", path.string())));
  }
  return resolved;
}

} // namespace lumetra::platform
