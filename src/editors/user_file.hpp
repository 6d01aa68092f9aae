#pragma once
// Reading and replacing the user's own files (editor configurations), so that a crash or a
// full disk never leaves one half written.

#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors {

// Whether the file system reports an entry of any kind at `path` (a dangling link counts);
// a failed query counts as no.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// The whole file as UTF-8 text, none when nothing is there. Fails when it cannot be read or
// is not valid UTF-8 ("<path> is not valid UTF-8").
[[nodiscard]] Result<std::optional<std::string>> read_user_text(const std::filesystem::path& path);

// Why the entry at `path` cannot be read (a FIFO, a device, a folder, a file over its
// limit), naming the file; none when it reads or nothing is there. A listed file with a
// problem counts as not configured, and this is what the user is told of it.
[[nodiscard]] std::optional<Error> read_problem(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, creating its parent folders: a temporary
// sibling is written, flushed and renamed over the file, and the folder flushed. A symbolic
// link is followed, so a linked dotfile stays linked; the permission bits of an existing
// file are kept. A file this user may not write is refused ("cannot write <path>: Permission
// denied"), as writing it in place would be. On failure the file keeps its earlier content,
// and the error names `path` (never the temporary file) with the system's reason. What is
// not a regular file (a folder, a FIFO, a device through a link) is refused and left as it is.
[[nodiscard]] Status write_user_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace lumetra::editors
