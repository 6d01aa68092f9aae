#pragma once
// Files: an owned handle, whole-file reads, and atomic replacement (see also temp_file.hpp).
//
// Every function names the call, the path and the OS text in its error, for example
// "cannot open /x/state.json: No such file or directory".

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumetra::platform {

// What tells one version of a file from the next: a save by another program, in place or by
// a rename over it, changes at least one of them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0; // since the epoch

  // Whether both name one file (its content may differ).
  [[nodiscard]] bool is_same_file_as(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

enum class OpenMode {
  Read,            // existing file, read only; opening never waits for a FIFO's writer
  WriteTruncate,   // create or truncate, write only
  ReadWriteCreate, // create when missing, never truncate
  CreateNew,       // create, write only; fails when anything has the name already
};

// An open file. Move-only; the descriptor closes when it dies (close-on-exec always).
class File {
public:
  [[nodiscard]] static Result<File> open(const std::filesystem::path& path, OpenMode mode,
                                         unsigned permissions = 0644);
  // Takes ownership of an open descriptor; `path` names it in errors.
  [[nodiscard]] static File adopt(int fd, std::filesystem::path path) {
    return File(fd, std::move(path));
  }
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Writes every byte, continuing after partial and interrupted writes.
  [[nodiscard]] Status write_all(std::string_view bytes);
  // Reads up to `buffer.size()` bytes; 0 at end of file.
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> buffer);
  // Flushes data and metadata to the disk.
  [[nodiscard]] Status sync();
  // Sets the permission bits (POSIX mode; ignored where files have none).
  [[nodiscard]] Status set_permissions(unsigned permissions);
  // Gives the file to this user and group (POSIX ids; ignored where files have no owner).
  [[nodiscard]] Status set_owner(std::uint32_t owner, std::uint32_t group);
  [[nodiscard]] Result<std::uint64_t> size() const;
  // The stamp of the open file, wherever its name is now.
  [[nodiscard]] Result<FileStamp> stamp() const;
  [[nodiscard]] Status close();

  [[nodiscard]] bool is_open() const { return m_fd >= 0; }
  [[nodiscard]] int native_handle() const { return m_fd; }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
  File(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd = -1;
  std::filesystem::path m_path;
};

// What a replacement of a file has to keep of it, and whether it may replace it at all.
struct FileFacts {
  FileStamp stamp;
  bool regular = false;     // a regular file (not a folder, FIFO, device or socket)
  unsigned permissions = 0; // the mode's permission bits (07777)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t links = 0; // the names the file has (hard links)
};

// The facts of the file that `path` leads to (links followed); none when nothing is there
// (a dangling link included). Fails with "cannot examine <path>: <OS text>".
[[nodiscard]] Result<std::optional<FileFacts>> examine_file(const std::filesystem::path& path);

// The largest file of each kind that read_file takes: anything bigger is refused before a
// byte of it is read.
inline constexpr std::uint64_t k_max_user_file_bytes = 16 * 1024 * 1024;  // editor and rule files
inline constexpr std::uint64_t k_max_number_file_bytes = 4 * 1024;        // pid and port files
inline constexpr std::uint64_t k_max_state_file_bytes = 16 * 1024 * 1024; // state.json, sidecars

// The cause of a read refused because the file is over its limit.
struct FileTooLarge {};

// The whole file as bytes: the one way a file of the user's home or of our data folders is
// read. Opening never blocks (a FIFO has no writer to wait for); anything but a regular file
// is refused: a folder with "cannot read <path>: Is a directory" (its OS code), a FIFO, a
// device (a link to /dev/zero) or a socket with "cannot read <path>: it is a FIFO, not a
// regular file"; a file over `max_bytes`
// with "cannot read <path>: it is larger than 16 MiB" (carrying FileTooLarge), also when it
// grows while it is read.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

// The bytes of one read_file, and the stamp of the file they were read from, taken when it
// was opened: a change made while it was read shows as a later stamp.
struct StampedBytes {
  std::string bytes;
  FileStamp stamp;
};
[[nodiscard]] Result<StampedBytes> read_file_stamped(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes);

// The bytes of a regular file from `offset` to its end, at most the last `max_bytes` of
// them; from the start when the file is now shorter than `offset` (it was replaced). For a
// log that other processes append to.
[[nodiscard]] Result<std::string> read_file_tail(const std::filesystem::path& path,
                                                 std::uint64_t offset, std::uint64_t max_bytes);

// Moves `from` to `to` (same folder) only while nothing is at `to`, and flushes the folder.
// Fails with "cannot rename <from> to <to>: <OS text>" (File exists when something is there).
// False, doing nothing, where the file system cannot rename that way.
[[nodiscard]] Result<bool> rename_to_free_name(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Removes the file (not a folder) at `path`, a link itself rather than what it leads to, and
// flushes its folder. Fails with "cannot remove <path>: <OS text>".
[[nodiscard]] Status remove_file(const std::filesystem::path& path);

// Moves `from` over `to` (same folder), replacing `to` at once, and flushes the folder
// so that the rename survives a power cut. Readers see the old or the new file, never a mix.
[[nodiscard]] Status replace_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The system's temporary folder ($TMPDIR, else /tmp).
[[nodiscard]] std::filesystem::path system_temp_folder();

// Creates a new folder that only this user may enter (mode 0700) inside the system's
// temporary folder, named "<prefix>" and a unique suffix.
[[nodiscard]] Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix);

// Creates the folder and its missing ancestors, each with mode 0700 (only this user may
// enter it); existing folders are fine and keep their mode. The empty path is the current
// folder.
// Who a folder that create_directories makes belongs to.
enum class NewFolderOwner : std::uint8_t {
  ThisUser,
  // The owner and group of the folder it is made in, where this process may give it away (a
  // program run as root with a user's HOME makes that user's folders); else this user.
  LikeItsParent,
};
[[nodiscard]] Status create_directories(const std::filesystem::path& path,
                                        NewFolderOwner owner = NewFolderOwner::ThisUser);

// Gives what was just made at `path` (a file or a folder, not followed when it is a link) the
// owner and group of `folder`, where this process may; nothing happens where it may not, and
// the entry stays this user's.
void own_like_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The file that `path` leads to through symbolic links (relative ones read from the link's
// folder), `path` itself when it is no link; the file need not exist. A link that cannot be
// read ends the walk, and a loop is cut after as many steps as the OS allows.
[[nodiscard]] std::filesystem::path link_target(const std::filesystem::path& path);

// The absolute form of `path` with every link followed and "." and ".." resolved, as the OS
// reports it; fails when the path does not exist.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

} // namespace lumetra::platform
