// The removal of the skill file: only what the skill install wrote goes, and no link is
// followed, so nothing outside the skill folder is ever touched.

#include "dashboard/handlers.hpp"
#include "editors/agent_rules.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <system_error>

namespace lumetra::dashboard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_skill_file = "SKILL.md";

// The kind of entry at `path` without following a link; not_found also when it cannot be
// examined.
fs::file_type entry_type(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return ec ? fs::file_type::not_found : status.type();
}

// What is left in `dir`, in name order.
Result<std::vector<fs::path>> entries_of(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    return fail(Error::os(ec));
  }
  std::ranges::sort(entries);
  return entries;
}

// Whether the file at `path` (a link followed) holds the skill file the install writes, byte
// for byte: one the user edited or wrote is theirs.
bool is_installed_skill(const fs::path& path) {
  const std::optional<std::string_view> ours = editors::agent_rules::SkillAssets::get(k_skill_file);
  const auto bytes = platform::read_file(path, platform::k_max_user_file_bytes);
  return ours && bytes && *bytes == *ours;
}

Status remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec); // unlinks a link itself, removes only an empty folder
  if (ec) {
    return fail(Error::os(ec));
  }
  return {};
}

} // namespace

Result<SkillRemoval> remove_skill_files(const fs::path& skill_dir) {
  const fs::file_type dir_type = entry_type(skill_dir);
  if (dir_type == fs::file_type::not_found) {
    return SkillRemoval{};
  }
  if (dir_type != fs::file_type::directory) {
    // A link (wherever it leads) or a file in place of the folder: not the install's.
    return SkillRemoval{.changed = false, .kept = {skill_dir}};
  }
  SkillRemoval removal;
  const fs::path file = skill_dir / k_skill_file;
  const fs::file_type file_type = entry_type(file);
  if ((file_type == fs::file_type::regular || file_type == fs::file_type::symlink) &&
      is_installed_skill(file)) {
    LUMETRA_TRY(remove_entry(file));
    removal.changed = true;
  }
  removal.kept = LUMETRA_TRY(entries_of(skill_dir));
  if (removal.kept.empty()) {
    LUMETRA_TRY(remove_entry(skill_dir));
    removal.changed = true;
  }
  return removal;
}

} // namespace lumetra::dashboard
