#include "editors/user_file.hpp"

#include "common/utf8.hpp"
#include "platform/file_access.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/temp_file.hpp"
#ifdef LUMETRA_TEST_SEAMS
#include "platform/env.hpp"
#endif

#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::editors {
namespace {

namespace fs = std::filesystem;

// An error of replacing `path` that names it, not the temporary file beside it that the write
// went through: the system's reason under "cannot write <path>".
Error naming_file(const fs::path& path, const Error& error) {
  Error named = error.os_error() ? Error::os(error.os_error())
                                 : Error("the new content could not be written whole");
  return std::move(named).context(fmt::format("cannot write {}", path.string()));
}

Status naming_file(const fs::path& path, Status status) {
  if (!status) {
    return fail(naming_file(path, status.error()));
  }
  return status;
}

// Refuses what cannot replace the file at `path` (`existing` its facts): content the program
// could not read back, anything but a regular file, a file with other names, one this user
// may not write.
Status require_replaceable(const fs::path& path, std::string_view bytes,
                           const std::optional<platform::FileFacts>& existing) {
  if (bytes.size() > platform::k_max_user_file_bytes) {
    return fail(fmt::format("cannot write {}: the new content would be larger than {} MiB, more "
                            "than this program reads; it was left unchanged",
                            path.string(), platform::k_max_user_file_bytes / (1024 * 1024)));
  }
  if (!existing) {
    return {};
  }
  if (!existing->regular) {
    return fail(fmt::format("cannot write {}: it is not a regular file; it was left unchanged",
                            path.string()));
  }
  if (existing->links > 1) {
    return fail(fmt::format("cannot write {}: it is one file with {} names (hard links), which "
                            "replacing it would split; it was left unchanged",
                            path.string(), existing->links));
  }
  // A rename would replace a file the user may not write; refuse it as writing it would be.
  return platform::require_writable(path);
}

// Gives the new content the owner, group, extended attributes (its ACL among them) and
// permission bits of the file it replaces: the owner first, as a change of owner clears the
// set-id bits and a file capability, the permission bits last. The new file was made for its
// owner alone and gains the others' access only from the ACL or bits copied, so no one may
// open it who could not open the file it replaces.
Status keep_attributes(const fs::path& path, platform::TempFile& temp,
                       const platform::FileFacts& existing) {
  if (auto owned = temp.set_owner(existing.owner, existing.group); !owned) {
    if (owned.error().os_error() == std::errc::operation_not_permitted &&
        existing.owner == platform::current_user_id()) {
      // A file of the user's in a group they are not in (what `chown user file` run as root
      // leaves): a new file of theirs cannot be given that group.
      return fail(fmt::format("cannot write {0}: it belongs to a group (id {1}) that this user is "
                              "not in, which a new file of this user's cannot keep; it was left "
                              "unchanged; give it a group of yours (chgrp \"$(id -gn)\" {0}) and "
                              "run the command again",
                              path.string(), existing.group));
    }
    return fail(Error::os(owned.error().os_error())
                    .context("its owner and group cannot be kept")
                    .context(fmt::format("cannot write {}", path.string())));
  }
  if (auto copied = temp.copy_extended_attributes(path); !copied) {
    return fail(std::move(copied).error().context(fmt::format("cannot write {}", path.string())));
  }
  // Kept whatever the umask.
  return naming_file(path, temp.set_permissions(existing.permissions));
}

// Gives the new file the owner and group of `folder` when they are not already its own and
// this process may give it away; else it stays this user's.
void give_like_folder(platform::TempFile& temp, const fs::path& folder) {
  const auto facts = platform::examine_file(folder.empty() ? fs::path(".") : folder);
  if (!facts || !*facts) {
    return;
  }
  (void)temp.set_owner((*facts)->owner, (*facts)->group);
}

// Whether the file at `file` is the version `base`: its stamp and, as a file system with
// whole-second times shows a same-size save within the second as no change, its bytes.
bool is_version(const fs::path& file, const EditBase& base) {
  const auto now = platform::examine_file(file);
  if (!now) {
    return false;
  }
  const std::optional<platform::FileStamp> stamp =
      *now ? std::optional((*now)->stamp) : std::nullopt;
  if (stamp != base.stamp) {
    return false;
  }
  if (!base.bytes) {
    return true;
  }
  const auto bytes = platform::read_file(file, platform::k_max_user_file_bytes);
  return bytes && *bytes == *base.bytes;
}

Error changed_meanwhile(const fs::path& path) {
  return Error::typed(FileChanged{},
                      fmt::format("{} changed while it was being edited", path.string()));
}

// Fails with FileChanged when the file at `path` is no longer the version `base`.
Status require_unchanged(const fs::path& path, const EditBase& base) {
  if (is_version(path, base)) {
    return {};
  }
  return fail(changed_meanwhile(path));
}

// How many times an edit starts over from what another program saved meanwhile.
constexpr int k_edit_attempts = 5;

// The new temporary file of `path`, errors naming the user's file and the folder.
Result<platform::TempFile> create_temporary(const fs::path& path, const fs::path& parent,
                                            unsigned permissions) {
  auto temp = platform::TempFile::create(path, "tmp", platform::TempName::Unnamed, permissions);
  if (!temp) {
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    if (temp.error().os_error() == std::errc::permission_denied) {
      // The file may be writable, but it is replaced through a new file beside it.
      return fail(fmt::format("cannot write {}: this program replaces the file through a new "
                              "one in its folder {}, which this user may not write; it was left "
                              "unchanged; make the folder writable (chmod u+w {}) and run the "
                              "command again",
                              path.string(), folder, folder));
    }
    return fail(Error::os(temp.error().os_error())
                    .context(fmt::format("cannot create a new file in {}", folder))
                    .context(fmt::format("cannot write {}", path.string())));
  }
  return std::move(*temp);
}

// The folder that the new file of `path` goes into (`existing` its facts), created when it is
// missing. A symbolic link whose file is not there yet gets it in the folder the link names,
// which must exist: a link names a place that someone chose, and making folders there is not
// this program's call.
Result<fs::path> folder_for(const fs::path& path,
                            const std::optional<platform::FileFacts>& existing) {
  const fs::path target = platform::link_target(path).lexically_normal();
  const fs::path parent = target.parent_path();
  std::error_code ec;
  if (!existing && fs::is_symlink(fs::symlink_status(path, ec))) {
    if (!parent.empty() && !fs::is_directory(fs::status(parent, ec))) {
      return fail(fmt::format("cannot write {}: it is a symbolic link to {}, in a folder that "
                              "does not exist; it was left unchanged",
                              path.string(), target.string()));
    }
  } else if (!parent.empty()) {
    LUMETRA_TRY(platform::create_directories(parent, platform::NewFolderOwner::LikeItsParent));
  }
  return parent;
}

// The error of a rename that failed: a file that is a mount point of its own cannot be
// replaced by another one, only changed where it is mounted from.
Status named_commit_error(const fs::path& path, Status committed) {
  if (!committed && committed.error().os_error() == std::errc::device_or_resource_busy) {
    return fail(fmt::format("cannot write {}: it is a mount point of its own (a bind mount, as "
                            "containers make), which a new file cannot replace; it was left "
                            "unchanged; make the change in the file it is mounted from",
                            path.string()));
  }
  return naming_file(path, std::move(committed));
}

// The new content of `path`, written whole to an unnamed file in its folder with the owner,
// group, attributes and permission bits it is to have, and flushed; not yet in place.
Result<platform::TempFile> prepare_replacement(const fs::path& path, std::string_view bytes) {
  // A folder is refused with its OS code, as opening it for writing would be.
  std::error_code examined;
  if (fs::is_directory(fs::status(path, examined))) {
    return fail(Error::os(std::make_error_code(std::errc::is_a_directory))
                    .context(fmt::format("cannot write {}", path.string())));
  }
  const std::optional<platform::FileFacts> existing = LUMETRA_TRY(platform::examine_file(path));
  LUMETRA_TRY(require_replaceable(path, bytes, existing));
  const fs::path parent = LUMETRA_TRY(folder_for(path, existing));
  platform::remove_orphaned_temporaries(path, "tmp");
  // An existing file's other users gain their access only with its attributes.
  platform::TempFile temp =
      LUMETRA_TRY(create_temporary(path, parent, existing ? (existing->permissions & 0700) : 0644));
  LUMETRA_TRY(naming_file(path, temp.write(bytes)));
  if (existing) {
    LUMETRA_TRY(keep_attributes(path, temp, *existing));
  } else {
    // A new file belongs to whoever owns its folder (a user's, when run as root with their
    // HOME), where this process may give it away.
    give_like_folder(temp, parent);
  }
  LUMETRA_TRY(naming_file(path, temp.flush()));
  return temp;
}

// The stamp of the file at `file`, which must be there.
Result<platform::FileStamp> stamp_at(const fs::path& file) {
  const std::optional<platform::FileFacts> facts = LUMETRA_TRY(platform::examine_file(file));
  if (!facts) {
    return fail(Error::os(std::make_error_code(std::errc::no_such_file_or_directory))
                    .context(fmt::format("cannot examine {}", file.string())));
  }
  return facts->stamp;
}

// Tests stop the program at the point that `variable` names, to save the file there as
// another program would while this one writes it.
void stop_here_in_tests([[maybe_unused]] const char* variable) {
#ifdef LUMETRA_TEST_SEAMS
  if (platform::get_env(variable)) {
    platform::stop_this_process();
  }
#endif
}

// How long a write waits for its turn: what it waits for is a check and a few renames.
constexpr auto k_turn_wait = std::chrono::seconds(10);

// This program's turn at putting a file in place in the folder of `temp` (the folder of
// `path`, links followed), held from the last check until what an exchange set aside is
// judged and put back: while another writer of ours has a save set aside, the file's place
// holds its new file only for that moment, and a write checked against it would take that
// for the version it edits and so drop the save. Other programs are not held up. None when
// the folder cannot be opened or locked (one this user may write into but not list, a file
// system without locks): the write then rests on its own checks.
Result<std::optional<platform::FileLock>> take_turn(const fs::path& path, const fs::path& folder) {
  auto lock = platform::FileLock::open_folder(folder.empty() ? fs::path(".") : folder);
  if (!lock) {
    return std::nullopt;
  }
  const Status waited = lock->lock(platform::LockWait{.give_up_after = k_turn_wait});
  if (waited) {
    return std::move(*lock);
  }
  const platform::LockHeld* held = waited.error().find<platform::LockHeld>();
  if (held == nullptr) {
    return std::nullopt;
  }
  const std::string holder = held->holder ? fmt::format(" (process {})", *held->holder) : "";
  return fail(fmt::format("cannot write {}: another write in {}{} has not ended in {} s; it was "
                          "left unchanged; run the command again once that one has ended",
                          path.string(), folder.empty() ? "." : folder.string(), holder,
                          k_turn_wait.count()));
}

// Puts back in the file's place what an exchange took from it (a save that came in after the
// check), and what was saved over our file since: each exchange puts the newest save taken
// aside in place, until what comes back is the file put there before it (ours at first),
// which is removed. Bounded; a save still aside at the end stays beside the file.
Status put_saves_back(const fs::path& path, platform::TempFile& temp) {
  const auto named = [&](Error error) -> Status {
    return naming_file(path, fail(std::move(error)));
  };
  auto ours = temp.stamp();
  if (!ours) {
    return named(std::move(ours).error());
  }
  platform::FileStamp in_place = *ours;
  for (int round = 0; round < k_edit_attempts; ++round) {
    auto aside = stamp_at(temp.path());
    if (!aside) {
      return named(std::move(aside).error());
    }
    LUMETRA_TRY(naming_file(path, temp.exchange_again()));
    const auto back = stamp_at(temp.path());
    if (back && back->is_same_file_as(in_place)) {
      return naming_file(path, temp.remove_set_aside());
    }
    in_place = *aside;
  }
  return {};
}

// Puts the new content in place of the version `base` of `path` by an exchange of the two
// files, so that right after it what was in the file's place is in our hands: when it is that
// version, it is removed; when another program saved the file between the check and the
// exchange, its save is put back at once and the edit reports FileChanged, to start over from
// it. No save that reached the file is dropped; where the file system cannot exchange files, a
// save can still come in between the check and the rename.
Status commit_edit(const fs::path& path, platform::TempFile& temp, const EditBase& base) {
  const auto still_wanted = [&]() -> Status {
    stop_here_in_tests("LUMETRA_MCP_TEST_STOP_BEFORE_CHECK");
    LUMETRA_TRY(require_unchanged(path, base));
    // And here, after the check: a save that only the exchange can show.
    stop_here_in_tests("LUMETRA_MCP_TEST_STOP_AFTER_CHECK");
    return {};
  };
  const auto destination =
      base.stamp ? platform::Destination::Existing : platform::Destination::Missing;
  Result<platform::Displaced> displaced = temp.commit_exchange(still_wanted, destination);
  if (!displaced) {
    const std::error_code code = displaced.error().os_error();
    if (displaced.error().find<FileChanged>() != nullptr) {
      return fail(std::move(displaced).error());
    }
    if (code == std::errc::file_exists || code == std::errc::no_such_file_or_directory) {
      return fail(changed_meanwhile(path)); // made or removed after the check
    }
    return named_commit_error(path, fail(std::move(displaced).error()));
  }
  if (*displaced != platform::Displaced::SetAside) {
    return {};
  }
  // And here, with the file that was in place set aside: another writer coming in.
  stop_here_in_tests("LUMETRA_MCP_TEST_STOP_AFTER_EXCHANGE");
  if (is_version(temp.path(), base)) {
    return naming_file(path, temp.remove_set_aside());
  }
  LUMETRA_TRY(put_saves_back(path, temp));
  return fail(changed_meanwhile(path));
}

Status write_checked(const fs::path& path, std::string_view bytes, const EditBase* base) {
  platform::TempFile temp = LUMETRA_TRY(prepare_replacement(path, bytes));
  const std::optional<platform::FileLock> turn =
      LUMETRA_TRY(take_turn(path, temp.destination().parent_path()));
  if (base == nullptr) {
    return named_commit_error(path, temp.commit());
  }
  return commit_edit(path, temp, *base);
}

// Whether nothing is there to read at `path`: no entry, or a symbolic link whose file is not
// there (yet).
bool nothing_at(const fs::path& path) {
  if (!path_exists(path)) {
    return true;
  }
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec)) &&
         fs::status(path, ec).type() == fs::file_type::not_found;
}

} // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  if (path.empty()) {
    return false;
  }
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Result<std::optional<std::string>> read_user_text(const fs::path& path) {
  if (nothing_at(path)) {
    return std::nullopt;
  }
  std::string text = LUMETRA_TRY(platform::read_file(path, platform::k_max_user_file_bytes));
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("{} {}", path.string(), *problem));
  }
  return text;
}

std::optional<std::string_view> text_problem(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) {
    return "is not valid UTF-8 text";
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return "holds NUL bytes, so it is not UTF-8 text";
  }
  return std::nullopt;
}

MarkedText without_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with(k_byte_order_mark)) {
    return {.text = bytes.substr(k_byte_order_mark.size()), .byte_order_mark = true};
  }
  return {.text = bytes};
}

std::optional<Error> read_problem(const fs::path& path) {
  if (nothing_at(path)) {
    return std::nullopt;
  }
  if (auto read = platform::read_file(path, platform::k_max_user_file_bytes); !read) {
    return std::move(read).error();
  }
  return std::nullopt;
}

Result<EditSource> read_for_edit(const fs::path& path) {
  if (nothing_at(path)) {
    return EditSource{};
  }
  platform::StampedBytes read =
      LUMETRA_TRY(platform::read_file_stamped(path, platform::k_max_user_file_bytes));
  EditSource source{.bytes = std::move(read.bytes), .base = {.stamp = read.stamp}};
  source.base.bytes = source.bytes;
  return source;
}

Result<EditSource> read_text_for_edit(const fs::path& path) {
  EditSource source = LUMETRA_TRY(read_for_edit(path));
  if (const auto problem = source.bytes ? text_problem(*source.bytes) : std::nullopt) {
    return fail(fmt::format("{} {}", path.string(), *problem));
  }
  return source;
}

Result<EditBase> base_for_replacement(const fs::path& path) {
  const std::optional<platform::FileFacts> facts = LUMETRA_TRY(platform::examine_file(path));
  return EditBase{.stamp = facts ? std::optional(facts->stamp) : std::nullopt};
}

Status write_user_file(const fs::path& path, std::string_view bytes) {
  return write_checked(path, bytes, nullptr);
}

Status write_user_file(const fs::path& path, std::string_view bytes, const EditBase& base) {
  return write_checked(path, bytes, &base);
}

Result<bool> remove_user_file(const fs::path& path, const EditBase& base) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) {
    return false;
  }
  const std::optional<platform::FileFacts> facts = LUMETRA_TRY(platform::examine_file(path));
  if (!facts || !facts->regular || facts->links > 1) {
    return false;
  }
  const std::optional<platform::FileLock> turn = LUMETRA_TRY(take_turn(path, path.parent_path()));
  // Aside under a name of its own first, so that a save that comes in now lands in the
  // file's place, and what is judged is what was taken away.
  const fs::path aside =
      path.parent_path() /
      fmt::format(".{}.{}.removed", path.filename().string(), platform::current_process_id());
  if (!LUMETRA_TRY(platform::rename_to_free_name(path, aside))) {
    return false;
  }
  if (is_version(aside, base)) {
    LUMETRA_TRY(platform::remove_file(aside));
    return true;
  }
  auto back = platform::rename_to_free_name(aside, path);
  if (!back || !*back) {
    return fail(fmt::format("{} changed while it was being removed, and a file came in its "
                            "place meanwhile; the changed file is {}",
                            path.string(), aside.string()));
  }
  return fail(changed_meanwhile(path));
}

Result<bool> edit_user_file(const fs::path& path, const std::function<Result<bool>()>& edit) {
  for (int attempt = 0; attempt < k_edit_attempts; ++attempt) {
    Result<bool> edited = edit();
    if (edited || edited.error().find<FileChanged>() == nullptr) {
      return edited;
    }
  }
  return fail(Error::typed(
      FileChanged{},
      fmt::format("{} changed while it was being edited; nothing was written", path.string())));
}

} // namespace lumetra::editors
