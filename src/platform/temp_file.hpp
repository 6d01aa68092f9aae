#pragma once
// The new content of a file, written to a temporary sibling and put in the file's place at
// once by `commit`: readers see the old or the new file whole, never a mix, and a power cut
// leaves one of the two.
//
//   auto temp = LUMETRA_TRY(platform::TempFile::create(path, "tmp"));
//   LUMETRA_TRY(temp.write(bytes));
//   LUMETRA_TRY(temp.commit());
//
// A TempFile that dies uncommitted removes its temporary file, so a failed write leaves the
// destination as it was and no file beside it. When the destination is a symbolic link, the
// file it leads to is replaced and the link stays (a user's files keep their links), unless
// the writer asks for the link itself to be replaced (`Links::Replaced`: the program's own
// data and install folders, where a link must never get our bytes written elsewhere).

#include "common/error.hpp"
#include "platform/fs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace lumetra::platform {

// How the temporary file is named beside its destination.
enum class TempName {
  Unique, // "<name>.<suffix>.<pid>.<n>", always a new file
  Fixed,  // "<name>.<suffix>", an earlier one truncated (for writers that hold a lock)
  // No name until `commit`: an unnamed file in the destination's folder, linked in as
  // "<name>.<suffix>.<pid>.<n>" only when complete and renamed over the destination at once,
  // so a process killed while it writes leaves nothing behind. Where the file system has no
  // unnamed files, a Unique one.
  Unnamed,
};

// Whether a failed flush before the rename fails the commit. Files that are verified again
// on every use may ignore it; the rename still happens.
enum class FlushFailure { Fails, Ignored };

// What a symbolic link at the destination's name gets: the file it leads to is replaced and
// the link stays, or the link itself is replaced and nothing is written through it (neither
// at the destination nor at the temporary's name).
enum class Links { Followed, Replaced };

// Whether the destination of a `commit_exchange` is a file that is there, or a free name.
enum class Destination { Existing, Missing };

// What a `commit_exchange` did with the file that was at the destination.
enum class Displaced {
  SetAside, // it has the temporary's name now (`path()`), for the caller to judge
  Dropped,  // the file system cannot exchange two files: replaced as `commit` replaces it
  Nothing,  // the name was free, as expected
};

class TempFile {
public:
  // Creates the temporary file (with `permissions`, less the umask) beside `destination`,
  // or, with `Links::Followed`, beside the file that `destination` leads to when it is a
  // symbolic link. The folder must exist.
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& destination,
                                               std::string_view suffix,
                                               TempName naming = TempName::Unique,
                                               unsigned permissions = 0644,
                                               Links links = Links::Followed);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile(); // discards an uncommitted file

  // Appends every byte.
  [[nodiscard]] Status write(std::string_view bytes);
  // Flushes the data and metadata written so far to the disk.
  [[nodiscard]] Status flush();
  [[nodiscard]] Status set_permissions(unsigned permissions);
  [[nodiscard]] Status set_owner(std::uint32_t owner, std::uint32_t group);
  // Gives the file the extended attributes of the file at `original` (links followed), its
  // POSIX ACL included, which sets its permission bits as well: the ACL's mask stays the
  // mask, so the group gains nothing. A file system without them has none to copy. Fails
  // with "its extended attribute <name> cannot be kept: <OS text>" ("its extended attributes
  // ..." when no one attribute is to blame) or "its access control list cannot be kept: <OS
  // text>"; what was copied before stays on this file only.
  [[nodiscard]] Status copy_extended_attributes(const std::filesystem::path& original);
  // Flushes (unless already flushed since the last write), renames the file over the
  // destination while it is still open, and flushes the folder. After a failed rename the
  // file is still uncommitted; after a failed folder flush it is in place.
  [[nodiscard]] Status commit(FlushFailure flush_failure = FlushFailure::Fails);
  // As commit, with `still_wanted` asked right before the rename, once everything else is
  // done: its failure is returned and the file stays uncommitted. For a replacement that holds
  // only while the destination is as it was, so that nothing but the rename follows the check.
  [[nodiscard]] Status commit_if(const std::function<Status()>& still_wanted);
  // As commit_if, but the file that is at the destination is kept rather than dropped: the
  // two exchange their names at once, so that whatever another program put there after
  // `still_wanted` was asked is now under `path()` (`Displaced::SetAside`), to be removed
  // (`remove_set_aside`) or, when it must not be lost, put back (`exchange_again`). It stays
  // there whatever happens to this object until one of those is called: a file of someone
  // else's is never removed on the way out of an error (a later write removes it once this
  // process is gone). With `Destination::Missing` the name is taken only while it is free, and
  // a file made there meanwhile fails the commit with std::errc::file_exists; with `Existing`,
  // a file that is gone fails it with std::errc::no_such_file_or_directory; the new file is
  // still uncommitted then. Where the file system can neither exchange nor keep a name free,
  // the plain rename of commit (`Displaced::Dropped`, or `Nothing`). The folder is flushed at
  // once, or after a SetAside by `remove_set_aside`.
  [[nodiscard]] Result<Displaced> commit_exchange(const std::function<Status()>& still_wanted,
                                                  Destination destination);
  // Exchanges the file under `path()` and the one at the destination again, after a
  // `Displaced::SetAside`: the one at the destination goes aside under `path()` in turn.
  [[nodiscard]] Status exchange_again();
  // Removes the file under `path()` after a `Displaced::SetAside`, and flushes the folder.
  [[nodiscard]] Status remove_set_aside();
  // The stamp of the file this object wrote, wherever it is now (until a commit closes it).
  [[nodiscard]] Result<FileStamp> stamp() const { return m_file.stamp(); }
  // Closes and removes the temporary file now; nothing happens once committed.
  void discard();

  // The temporary file, and the file it replaces (links resolved).
  [[nodiscard]] const std::filesystem::path& path() const {
    return m_link_name.empty() ? m_file.path() : m_link_name;
  }
  [[nodiscard]] const std::filesystem::path& destination() const { return m_destination; }

private:
  TempFile(File file, std::filesystem::path destination, bool unnamed = false)
      : m_file(std::move(file)), m_destination(std::move(destination)), m_unnamed(unnamed) {}

  // Gives an unnamed file its name beside the destination, so that it can be renamed.
  [[nodiscard]] Status link_unnamed();
  [[nodiscard]] Status commit_checked(FlushFailure flush_failure,
                                      const std::function<Status()>* still_wanted);
  // Everything a commit does before the rename: the flush, the name, the check.
  [[nodiscard]] Status prepare_commit(FlushFailure flush_failure,
                                      const std::function<Status()>* still_wanted);
  // The end of a commit once the new file is in place: closed, and the folder flushed.
  [[nodiscard]] Status finish_commit();

  File m_file;
  std::filesystem::path m_destination;
  bool m_unnamed = false;            // still without a name in the folder
  std::filesystem::path m_link_name; // the name an unnamed file was given
  bool m_flushed = false;
  bool m_committed = false;
  bool m_set_aside = false; // `path()` holds the file that an exchange took from the destination
};

// Removes what TempFiles of `destination` with `suffix` left behind ("<name>.<suffix>.*",
// whichever process made them), for example when their process was killed. Only for
// callers that know none of them is still being written, because they hold a lock that
// every writer holds. A missing folder is fine; a file that cannot be removed stays.
// `links` as the TempFiles were made.
void remove_temporary_siblings(const std::filesystem::path& destination, std::string_view suffix,
                               Links links = Links::Followed);

// Removes the Unique and Unnamed TempFiles of `destination` with `suffix`
// ("<name>.<suffix>.<pid>.<n>") whose process is gone: what a writer killed at its commit, or
// one without unnamed files killed while it wrote, left. Those of a running process stay.
void remove_orphaned_temporaries(const std::filesystem::path& destination, std::string_view suffix);

// A private folder (see create_private_temp_dir) of this process in the system's temporary
// folder, named "<prefix><pid>-" and a unique suffix, so that a later run can tell that its
// maker is gone.
[[nodiscard]] Result<std::filesystem::path> create_process_temp_dir(std::string_view prefix);

// Removes the folders of create_process_temp_dir with `prefix` whose process is gone (what a
// process killed while it used one left). Those of a running process stay.
void remove_orphaned_temp_dirs(std::string_view prefix);

} // namespace lumetra::platform
