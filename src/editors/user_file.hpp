#pragma once
// Reading and replacing the user's own files (editor configurations), so that a crash or a
// full disk never leaves one half written.

#include "common/error.hpp"
#include "platform/fs.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors {

// Whether the file system reports an entry of any kind at `path` (a dangling link counts);
// a failed query counts as no.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// The whole file as UTF-8 text, none when nothing is there (a symbolic link whose file is not
// there yet included: the readers below count it so too). Fails when it cannot be read or
// is not UTF-8 text ("<path> is not valid UTF-8 text", see text_problem).
[[nodiscard]] Result<std::optional<std::string>> read_user_text(const std::filesystem::path& path);

// Why `bytes` are not text that this program edits, none when they are: "is not valid UTF-8
// text", or "holds NUL bytes, so it is not UTF-8 text" (UTF-16 without a byte order mark is
// valid UTF-8 byte for byte, and text has no NUL). Worded to follow "the file" or a file's name.
[[nodiscard]] std::optional<std::string_view> text_problem(std::string_view bytes);

// The UTF-8 byte order mark, which Windows editors write at the start of a file.
inline constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// A file's text without the byte order mark it may start with, and whether it had one: the
// file styles read the text after it, and an edit writes it back.
struct MarkedText {
  std::string_view text;
  bool byte_order_mark = false;
};
[[nodiscard]] MarkedText without_byte_order_mark(std::string_view bytes);

// Why the entry at `path` cannot be read (a FIFO, a device, a folder, a file over its
// limit), naming the file; none when it reads or nothing is there. A listed file with a
// problem counts as not configured, and this is what the user is told of it.
[[nodiscard]] std::optional<Error> read_problem(const std::filesystem::path& path);

// The version of a user's file that an edit was made from: its stamp when it was read, none
// when there was no file, and the bytes read (none for a write of wholly new content). The
// edit's write goes ahead only while the file is that version: the same stamp and, as a file
// system with whole-second times shows a same-size save within the second as no change, the
// same bytes.
struct EditBase {
  std::optional<platform::FileStamp> stamp;
  std::optional<std::string> bytes;
};

// What an edit starts from: the file's bytes (none when nothing is there) and their version.
struct EditSource {
  std::optional<std::string> bytes;
  EditBase base;
};

// The file's bytes for an edit, under the user file limit; an error like read_user_text's.
[[nodiscard]] Result<EditSource> read_for_edit(const std::filesystem::path& path);
// read_for_edit of a file that must be UTF-8 text ("<path> is not valid UTF-8 text").
[[nodiscard]] Result<EditSource> read_text_for_edit(const std::filesystem::path& path);

// The version of the file at `path` that a write of wholly new content replaces, found
// without reading it: links followed, none when nothing is there.
[[nodiscard]] Result<EditBase> base_for_replacement(const std::filesystem::path& path);

// The cause of a write refused because the file is no longer the version it was edited from.
struct FileChanged {};

// Replaces the file's content with `bytes`, creating its parent folders: an unnamed temporary
// file in its folder is written, flushed, given a name and renamed over the file at once, and
// the folder flushed, so neither a failure nor a kill leaves a temporary file behind (and one
// left by a writer killed earlier is removed). A symbolic link is followed, so a linked
// dotfile stays linked, and one whose file is not there yet gets it, in the folder it names
// (a missing one is refused, naming the link's target); the owner, group, extended
// attributes (its ACL among them) and permission bits of an existing file are kept
// (a file whose owner cannot be kept is refused). A file this user may not write is refused
// ("cannot write <path>: Permission denied"), as writing it in place would be, and so is one
// with more than one name (hard link), which a replacement would split in two, and content
// over the user file limit, which could not be read back. On failure the file keeps its
// earlier content, and the error names `path` (never the temporary file) with the system's
// reason. What is not a regular file (a folder, a FIFO, a device through a link) is refused
// and left as it is.
[[nodiscard]] Status write_user_file(const std::filesystem::path& path, std::string_view bytes);
// write_user_file of an edit of `base`: just before the rename, when the file is no longer
// that version (another program saved it meanwhile), nothing is written and the error
// carries `FileChanged`. This program's writes in one folder, of either kind, take turns from
// that check until a save met there is put back; a write whose turn does not come within 10 s
// is refused ("cannot write <path>: another write in <folder> (process <pid>) has not ended in
// 10 s; ...").
[[nodiscard]] Status write_user_file(const std::filesystem::path& path, std::string_view bytes,
                                     const EditBase& base);

// Removes the file at `path` while it is the version `base` (an edit found nothing left in it
// but what this program wrote), in its turn with this program's writes in that folder: it is
// renamed aside first and judged there, then removed, or put back when another program saved
// it meanwhile (the error carries FileChanged). False, removing nothing, where the removal is
// not the file going: a symbolic link (the file it leads to would stay), a file with other
// names (hard links), anything but a regular file, a file system that cannot rename to a free
// name only. The caller then writes the edited text instead.
[[nodiscard]] Result<bool> remove_user_file(const std::filesystem::path& path,
                                            const EditBase& base);

// Runs `edit` (a read of `path` through read_for_edit, its change and write) and, when its
// write found the file changed, again from the new content, a few times (an editor that saves
// its file every few milliseconds still leaves room between two saves); when it changed
// every time: "<path> changed while it was being edited; nothing was written".
[[nodiscard]] Result<bool> edit_user_file(const std::filesystem::path& path,
                                          const std::function<Result<bool>()>& edit);

} // namespace lumetra::editors
