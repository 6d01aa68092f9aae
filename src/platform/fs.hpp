#pragma once
// Files: an owned handle, whole-file reads, and atomic replacement (see also temp_file.hpp).
//
// Every function names the call, the path and the OS text in its error, for example
// "cannot open /x/state.json: No such file or directory".

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lumetra::platform {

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
  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Status close();

  [[nodiscard]] bool is_open() const { return m_fd >= 0; }
  [[nodiscard]] int native_handle() const { return m_fd; }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
  File(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd = -1;
  std::filesystem::path m_path;
};

// The largest file of each kind that read_file takes: anything bigger is refused before a
// byte of it is read.
inline constexpr std::uint64_t k_max_user_file_bytes = 16 * 1024 * 1024;  // editor and rule files
inline constexpr std::uint64_t k_max_number_file_bytes = 4 * 1024;        // pid and port files
inline constexpr std::uint64_t k_max_state_file_bytes = 16 * 1024 * 1024; // state.json, sidecars

// The whole file as bytes: the one way a file of the user's home or of our data folders is
// read. Opening never blocks (a FIFO has no writer to wait for); anything but a regular file
// is refused: a folder with "cannot read <path>: Is a directory" (its OS code), a FIFO, a
// device (a link to /dev/zero) or a socket with "cannot read <path>: it is a FIFO, not a
// regular file"; a file over `max_bytes`
// with "cannot read <path>: it is larger than 16 MiB", also when it grows while it is read.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

// The bytes of a regular file from `offset` to its end, at most the last `max_bytes` of
// them; from the start when the file is now shorter than `offset` (it was replaced). For a
// log that other processes append to.
[[nodiscard]] Result<std::string> read_file_tail(const std::filesystem::path& path,
                                                 std::uint64_t offset, std::uint64_t max_bytes);

// Moves `from` over `to` (same folder), replacing `to` at once, and flushes the folder
// so that the rename survives a power cut. Readers see the old or the new file, never a mix.
[[nodiscard]] Status replace_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Creates a new folder that only this user may enter (mode 0700) inside the system's
// temporary folder, named "<prefix>" and a unique suffix.
[[nodiscard]] Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix);

// Creates the folder and its missing ancestors, each with mode 0700 (only this user may
// enter it); existing folders are fine and keep their mode. The empty path is the current
// folder.
[[nodiscard]] Status create_directories(const std::filesystem::path& path);

// The absolute form of `path` with every link followed and "." and ".." resolved, as the OS
// reports it; fails when the path does not exist.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

} // namespace lumetra::platform
