/*
 * Replaces a file as a whole: new content goes into a temporary file in the destination's folder,
 * which then takes the destination's name by a rename. TempFile::create opens the temporary, write
 * fills it, and a commit syncs it, names it if it has no name yet, renames it and syncs the
 * folder. Until the rename succeeds m_committed stays false, and the destructor throws the
 * temporary away. commit_exchange can swap the two files instead and keep the old one for
 * exchange_again or remove_set_aside. Separate functions clear leftovers by name, two of them
 * sparing those whose pid is in use.
 */
#include "platform/temp_file.hpp"

#include "platform/posix/fs_paths.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// A leftover of a process that had this pid before takes its name; the next one is free.
unsigned next_counter() {
  // Shared by all threads, so two of them writing the same destination get different names.
  static std::atomic<unsigned> counter{0};
  return counter.fetch_add(1);
}

std::filesystem::path temp_sibling(const std::filesystem::path& destination,
                                   std::string_view suffix, unsigned counter) {
  // "/etc/app.conf" with suffix "tmp", pid 1234 and counter 0 gives "/etc/app.conf.tmp.1234.0".
  // The same folder keeps the later rename within one directory, and pid_of_temporary reads the
  // pid back.
  return destination.parent_path() /
         fmt::format("{}.{}.{}.{}", destination.filename().string(), suffix, ::getpid(), counter);
}

std::filesystem::path folder_of(const std::filesystem::path& destination) {
  // A bare "app.conf" has an empty parent path, which cannot be opened as a folder.
  return destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
}

// An unnamed file in the folder of `target`; none when the file system has no such files.
Result<std::optional<File>> open_unnamed(const std::filesystem::path& target,
                                         std::string_view suffix, unsigned permissions) {
  int fd = -1;
  do {
    // O_TMPFILE takes the folder, not a file name. O_EXCL is left out because it would forbid
    // link_unnamed to name the file later.
    fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // The name is only planned here: no entry exists under it until link_unnamed makes one.
    return File::adopt(fd, temp_sibling(target, suffix, next_counter()));
  }
  // A kernel that does not know O_TMPFILE sees a folder opened for writing and answers EISDIR.
  // None sends create on to a named temporary.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    return std::nullopt;
  }
  return fail(Error::from_errno(
      [&] { return fmt::format("cannot open {}", temp_sibling(target, suffix, 0).string()); }));
}

// "<pid>" of a name "<prefix><pid>.<n>", none when the name is not of that form.
std::optional<Pid> pid_of_temporary(std::string_view name, std::string_view prefix) {
  // With prefix "app.conf.tmp." the name "app.conf.tmp.1234.7" gives 1234.
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return std::nullopt;
  }
  Pid pid = 0;
  // The number must reach exactly to the dot: "12x.7" stops at the x, ".7" has no digits, and a
  // value too large for Pid is an error.
  const auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
  if (error != std::errc() || end != name.data() + dot) {
    return std::nullopt;
  }
  // "1234.7.bak" is refused here, so a file that merely resembles a temporary is not taken for
  // one.
  const std::string_view counter = name.substr(dot + 1);
  if (counter.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return pid;
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot rename {} to {}", from.string(), to.string()); }));
  }
  return {};
}

// renameat2 with `flags` (an exchange, or a rename to a free name only); false when the file
// system or the kernel has no such rename.
Result<bool> rename_with(const std::filesystem::path& from, const std::filesystem::path& to,
                         unsigned flags) {
  // Both paths are relative to the working folder unless absolute, as with plain rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) {
    return true;
  }
  // False leaves the choice to the caller: commit_exchange falls back to a plain rename,
  // exchange_again gives up.
  if (errno == EINVAL || errno == ENOSYS) {
    return false;
  }
  return fail(Error::from_errno([&] {
    return flags == RENAME_EXCHANGE
               ? fmt::format("cannot exchange {} and {}", from.string(), to.string())
               : fmt::format("cannot rename {} to {}", from.string(), to.string());
  }));
}

} // namespace

Result<TempFile> TempFile::create(const std::filesystem::path& destination, std::string_view suffix,
                                  TempName naming, unsigned permissions, Links links) {
  // With links followed, the file a link leads to is replaced and the link stays; otherwise the
  // rename replaces the link itself.
  std::filesystem::path target =
      links == Links::Followed ? posix::follow_links(destination) : destination;
  if (naming == TempName::Fixed) {
    const auto temp =
        target.parent_path() / fmt::format("{}.{}", target.filename().string(), suffix);
    if (links == Links::Replaced) {
      // A new file in place of whatever has the name (its writers hold a lock), so that a
      // link there is never written through.
      (void)::unlink(temp.c_str());
      File file = LUMETRA_TRY(File::open(temp, OpenMode::CreateNew, permissions));
      return TempFile(std::move(file), std::move(target));
    }
    File file = LUMETRA_TRY(File::open(temp, OpenMode::WriteTruncate, permissions));
    return TempFile(std::move(file), std::move(target));
  }
  if (naming == TempName::Unnamed) {
    // An error returns at once; only a missing feature falls through to the named temporary below.
    if (auto file = LUMETRA_TRY(open_unnamed(target, suffix, permissions))) {
      return TempFile(std::move(*file), std::move(target), true);
    }
  }
  // Each round takes a fresh counter, so a taken name costs one more try. Any other error would
  // repeat and ends the loop.
  while (true) {
    const auto temp = temp_sibling(target, suffix, next_counter());
    auto file = File::open(temp, OpenMode::CreateNew, permissions);
    if (file) {
      return TempFile(std::move(*file), std::move(target));
    }
    if (file.error().os_error() != std::errc::file_exists) {
      return fail(std::move(file.error()));
    }
  }
}

// The source is marked committed so that its destructor does not unlink the temporary that now
// belongs to this object.
TempFile::TempFile(TempFile&& other) noexcept
    : m_file(std::move(other.m_file)), m_destination(std::move(other.m_destination)),
      m_unnamed(other.m_unnamed), m_link_name(std::move(other.m_link_name)),
      m_flushed(other.m_flushed), m_committed(std::exchange(other.m_committed, true)),
      m_set_aside(std::exchange(other.m_set_aside, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // This object's own uncommitted temporary must go before its path is overwritten, or nothing
    // would remove it.
    discard();
    m_file = std::move(other.m_file);
    m_destination = std::move(other.m_destination);
    m_unnamed = other.m_unnamed;
    m_link_name = std::move(other.m_link_name);
    m_flushed = other.m_flushed;
    m_committed = std::exchange(other.m_committed, true);
    m_set_aside = std::exchange(other.m_set_aside, false);
  }
  return *this;
}

TempFile::~TempFile() {
  discard();
}

Status TempFile::write(std::string_view bytes) {
  // Cleared before the write, so that even a partly failed one makes the next commit sync again.
  m_flushed = false;
  return m_file.write_all(bytes);
}

Status TempFile::flush() {
  LUMETRA_TRY(m_file.sync());
  m_flushed = true;
  return {};
}

Status TempFile::set_permissions(unsigned permissions) {
  return m_file.set_permissions(permissions);
}

Status TempFile::set_owner(std::uint32_t owner, std::uint32_t group) {
  return m_file.set_owner(owner, group);
}

// Gives the unnamed file a real name, since rename needs one. The destination cannot be linked
// directly when it exists, because linkat does not replace a name.
Status TempFile::link_unnamed() {
  // This entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW below makes linkat name the
  // file and not the link.
  const std::string open_file = fmt::format("/proc/self/fd/{}", m_file.native_handle());
  // "<name>.<suffix>.<pid>.<n>", with the next <n> while the name is taken.
  const std::string planned = m_file.path().filename().string();
  // "app.conf.tmp.1234.0" gives "app.conf.tmp.1234.", to which a new counter is added.
  const std::string stem = planned.substr(0, planned.rfind('.') + 1);
  std::filesystem::path name = m_file.path();
  while (true) {
    int linked = ::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {
      // No /proc: the descriptor itself, which needs the privilege to open files by handle.
      linked = ::linkat(m_file.native_handle(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      m_link_name = std::move(name);
      // From here discard has a name to unlink if the commit fails later.
      m_unnamed = false;
      return {};
    }
    if (errno != EEXIST) {
      return fail(Error::from_errno([&] { return fmt::format("cannot link {}", name.string()); }));
    }
    name = m_file.path().parent_path() / fmt::format("{}{}", stem, next_counter());
  }
}

Status TempFile::commit(FlushFailure flush_failure) {
  return commit_checked(flush_failure, nullptr);
}

// The check runs after the sync and the linking, just before the rename. When it returns an error
// the destination is untouched and the temporary is left to discard.
Status TempFile::commit_if(const std::function<Status()>& still_wanted) {
  return commit_checked(FlushFailure::Fails, &still_wanted);
}

Status TempFile::prepare_commit(FlushFailure flush_failure,
                                const std::function<Status()>* still_wanted) {
  // The content is synced before the rename, so that a crash does not leave the destination's name
  // on data that never reached the disk.
  if (!m_flushed) {
    if (auto flushed = flush(); !flushed && flush_failure == FlushFailure::Fails) {
      return flushed;
    }
  }
  if (m_unnamed) {
    LUMETRA_TRY(link_unnamed());
  }
  if (still_wanted != nullptr) {
    LUMETRA_TRY((*still_wanted)());
  }
  return {};
}

Status TempFile::finish_commit() {
  // Set before the folder sync: an error from that sync is returned although the new content
  // already has the destination's name.
  m_committed = true;
  // The new content is in place; a failing close cannot undo that.
  (void)m_file.close();
  return posix::sync_directory(m_destination.parent_path());
}

Status TempFile::commit_checked(FlushFailure flush_failure,
                                const std::function<Status()>* still_wanted) {
  LUMETRA_TRY(prepare_commit(flush_failure, still_wanted));
  LUMETRA_TRY(rename_over(path(), m_destination));
  return finish_commit();
}

Result<Displaced> TempFile::commit_exchange(const std::function<Status()>& still_wanted,
                                            Destination destination) {
  LUMETRA_TRY(prepare_commit(FlushFailure::Fails, &still_wanted));
  // With Missing, a file that has appeared at the destination in the meantime makes the rename
  // fail with EEXIST, which is passed on as an error.
  const unsigned flags = destination == Destination::Existing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  // Nothing but this one system call between the check and the new file in place.
  const bool done = LUMETRA_TRY(rename_with(path(), m_destination, flags));
  // A plain rename keeps no old content, hence Dropped below for an existing destination.
  if (!done) {
    LUMETRA_TRY(rename_over(path(), m_destination));
  }
  if (!done || destination == Destination::Missing) {
    LUMETRA_TRY(finish_commit());
    return destination == Destination::Existing ? Displaced::Dropped : Displaced::Nothing;
  }
  // path() now names the old content. Being committed keeps discard from deleting it, so it stays
  // until remove_set_aside is called.
  m_committed = true;
  m_set_aside = true;
  return Displaced::SetAside;
}

// Swaps the files back, leaving the new content at path(). m_set_aside stays true, so
// remove_set_aside then deletes the new content, and another call swaps once more.
Status TempFile::exchange_again() {
  if (!m_set_aside) {
    return fail("nothing was set aside to exchange");
  }
  // There is no fallback to a plain rename, which would destroy one of the two files.
  if (!LUMETRA_TRY(rename_with(path(), m_destination, RENAME_EXCHANGE))) {
    return fail(Error::os(std::make_error_code(std::errc::function_not_supported))
                    .context(fmt::format("cannot exchange {} and {}", path().string(),
                                         m_destination.string())));
  }
  return {};
}

Status TempFile::remove_set_aside() {
  if (!m_set_aside) {
    return {};
  }
  // Cleared first, so there is one attempt: a later call does nothing, even after a failed unlink.
  m_set_aside = false;
  (void)m_file.close();
  if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
    return fail(
        Error::from_errno([&] { return fmt::format("cannot remove {}", path().string()); }));
  }
  return posix::sync_directory(m_destination.parent_path());
}

void TempFile::discard() {
  if (m_committed) {
    return;
  }
  // Makes a second call harmless, as when a move assignment is followed by the destructor.
  m_committed = true;
  (void)m_file.close();
  if (!m_unnamed) {
    ::unlink(path().c_str()); // an unnamed file went with its descriptor
  }
}

namespace {

// Removes every entry of the folder of `destination` (links followed unless `links` says the
// link itself was the destination) whose name passes `is_leftover`.
template <class Test>
void remove_siblings_where(const std::filesystem::path& destination, const Test& is_leftover,
                           Links links = Links::Followed) {
  const std::filesystem::path target =
      links == Links::Followed ? posix::follow_links(destination) : destination;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder_of(target), ec);
  // A folder that cannot be opened gives no entries, and an error on the way ends the loop;
  // neither is reported.
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (is_leftover(entries->path().filename().string())) {
      ::unlink(entries->path().c_str());
    }
  }
}

std::string temporary_prefix(const std::filesystem::path& destination, std::string_view suffix,
                             Links links = Links::Followed) {
  const std::filesystem::path target =
      links == Links::Followed ? posix::follow_links(destination) : destination;
  // Must match the names of temp_sibling. The final dot keeps "app.conf.tmp" itself, the Fixed
  // name, from matching.
  return fmt::format("{}.{}.", target.filename().string(), suffix);
}

} // namespace

// Goes by the prefix alone, so temporaries of running processes, this one included, are removed
// too.
void remove_temporary_siblings(const std::filesystem::path& destination, std::string_view suffix,
                               Links links) {
  const std::string prefix = temporary_prefix(destination, suffix, links);
  remove_siblings_where(
      destination, [&](const std::string& name) { return name.starts_with(prefix); }, links);
}

void remove_orphaned_temporaries(const std::filesystem::path& destination,
                                 std::string_view suffix) {
  const std::string prefix = temporary_prefix(destination, suffix);
  remove_siblings_where(destination, [&](const std::string& name) {
    const std::optional<Pid> pid = pid_of_temporary(name, prefix);
    // A pid that has since gone to another process keeps the file until a later call.
    return pid && !process_exists(*pid);
  });
}

Result<std::filesystem::path> create_process_temp_dir(std::string_view prefix) {
  // Prefix "app-" and pid 1234 give "app-1234-"; remove_orphaned_temp_dirs relies on the dash
  // after the pid.
  return create_private_temp_dir(fmt::format("{}{}-", prefix, current_process_id()));
}

void remove_orphaned_temp_dirs(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(system_temp_folder(), ec)) {
    // Holds the characters that the view `name` points into.
    const std::string file_name = entry.path().filename().string();
    std::string_view name = file_name;
    struct stat facts {};
    // Only this user's own folders, never one that a link leads to.
    if (!name.starts_with(prefix) || ::lstat(entry.path().c_str(), &facts) != 0 ||
        !S_ISDIR(facts.st_mode) || facts.st_uid != ::getuid()) {
      continue;
    }
    name.remove_prefix(prefix.size());
    Pid pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // "app-1234-x" yields 1234, while "app-1234" is skipped. The range check matters because
    // process_exists is false for 0 or a negative id, which would pass for a dead process.
    if (error == std::errc() && end != name.data() + name.size() && *end == '-' &&
        is_pid_in_range(pid) && !process_exists(pid)) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

} // namespace lumetra::platform
