// The skill targets and the installation of the built-in SKILL.md.

#include "editors/agent_files.hpp"
#include "editors/agent_rules.hpp"
#include "editors/folders.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

namespace lumetra::editors::agent_rules {

namespace fs = std::filesystem;

namespace {

// Serves both as the file name on disk and as the key of the built-in asset, so changing it
// affects the lookup and the install path together.
constexpr std::string_view k_skill_file = "SKILL.md";
constexpr std::string_view k_skill_folder = "lumetra-mcp"; // the product id

enum class Base { Home, Project };

// One row of the skill table: the detect folder relative to `base` ('/'-separated); the skill
// folder is the detect folder joined with `kind` ("skills" or "rules") and the product id.
struct SkillRow {
  std::string_view id;
  std::string_view label;
  Base base;
  std::string_view detect;
  // Only the cline and roo-code rows use "rules"; their skill goes into the agent's rules folder.
  std::string_view kind;
};

// For example, the cline row under home H installs to H/.cline/rules/lumetra-mcp/SKILL.md and is
// detected by H/.cline. As with the rule table, the array size must match the rows.
constexpr std::array<SkillRow, 12> k_skill_rows{{
    {"antigravity", "Antigravity / Gemini CLI (global)", Base::Home, ".gemini/config", "skills"},
    {"claude-code", "Claude Code (global)", Base::Home, ".claude", "skills"},
    {"cursor", "Cursor (global)", Base::Home, ".cursor", "skills"},
    {"windsurf", "Windsurf / Devin Desktop (global)", Base::Home, ".codeium/windsurf", "skills"},
    {"zed", "Zed (global)", Base::Home, ".config/zed", "skills"},
    {"codex", "OpenAI Codex CLI (global)", Base::Home, ".codex", "skills"},
    {"factory", "Factory Droid (global)", Base::Home, ".factory", "skills"},
    {"openclaw", "OpenClaw (global)", Base::Home, ".openclaw", "skills"},
    {"cline", "Cline (global rules)", Base::Home, ".cline", "rules"},
    {"roo-code", "Roo Code (global rules)", Base::Home, ".roo", "rules"},
    {"warp", "Warp Terminal (global)", Base::Home, ".agents", "skills"},
    {"jetbrains", "JetBrains AI Assistant \u2014 project-level (.agents/skills)", Base::Project,
     ".agents", "skills"},
}};

// Returns a copy because find_skill_target points into the list built here, which is gone when
// this function returns.
std::optional<SkillTarget> find_skill_row(std::string_view id, const fs::path& home,
                                          const fs::path& project) {
  std::vector<SkillTarget> targets = list_skill_targets(home, project);
  const SkillTarget* target = find_skill_target(targets, id);
  if (target == nullptr) {
    return std::nullopt;
  }
  return *target;
}

} // namespace

std::vector<SkillTarget> list_skill_targets(const fs::path& home) {
  return list_skill_targets(home, ide_config::current_dir_or(home));
}

std::vector<SkillTarget> list_skill_targets(const fs::path& home, const fs::path& project) {
  std::vector<SkillTarget> targets;
  targets.reserve(k_skill_rows.size());
  for (const SkillRow& row : k_skill_rows) {
    fs::path detect = detail::join(row.base == Base::Home ? home : project, row.detect);
    // The skill path has to be built before the next line moves detect away.
    fs::path skill = detect / row.kind / k_skill_folder;
    targets.push_back({row.id, row.label, std::move(skill), std::move(detect)});
  }
  return targets;
}

const SkillTarget* find_skill_target(std::span<const SkillTarget> targets, std::string_view id) {
  // Compares ids exactly and stops at the first match, so a repeated id would hide the later row.
  const auto found = std::ranges::find(targets, id, &SkillTarget::id);
  return found == targets.end() ? nullptr : &*found;
}

std::optional<SkillStatus> get_skill_status(std::string_view id, const fs::path& home) {
  return get_skill_status(id, home, ide_config::current_dir_or(home));
}

std::optional<SkillStatus> get_skill_status(std::string_view id, const fs::path& home,
                                            const fs::path& project) {
  std::optional<SkillTarget> target = find_skill_row(id, home, project);
  if (!target) {
    return std::nullopt;
  }
  // Tested before the return below moves skill_dir out of the target. A folder or a dangling link
  // named SKILL.md counts as installed too.
  const bool installed = detail::entry_exists(target->skill_dir / k_skill_file);
  return SkillStatus{installed, std::move(target->skill_dir)};
}

Result<std::optional<TargetChange>>
install_global_skill_from_assets(std::string_view id, const fs::path& home, bool force) {
  return install_global_skill_from_assets(id, home, ide_config::current_dir_or(home), force);
}

Result<std::optional<TargetChange>> install_global_skill_from_assets(std::string_view id,
                                                                     const fs::path& home,
                                                                     const fs::path& project,
                                                                     bool force) {
  // The asset is looked up before the id, so a program without it fails even for an unknown id.
  // The id is then settled before any folder is created, which leaves the disk untouched when it
  // is unknown.
  const std::optional<std::string_view> content = SkillAssets::get(k_skill_file);
  if (!content) {
    return fail("bundled skill assets not found");
  }
  std::optional<SkillTarget> target = find_skill_row(id, home, project);
  if (!target) {
    return std::nullopt;
  }
  LUMETRA_TRY(
      platform::create_directories(target->skill_dir, platform::NewFolderOwner::LikeItsParent));
  const fs::path file = target->skill_dir / k_skill_file;
  // A forced install replaces the file it found; one saved meanwhile is the user's to keep.
  bool replacing = false;
  // Lives outside the callback so that its value reaches the result. Only the unforced branch sets
  // it; a forced install always reports false.
  bool kept_other = false;
  const bool written = LUMETRA_TRY(edit_user_file(file, [&]() -> Result<bool> {
    // Because this test is inside the callback, a repeated pass sees a SKILL.md that appeared
    // after the first one, and an unforced install then keeps it instead of failing.
    if (!force && detail::entry_exists(file)) {
      // Ours already, or the user's own (edited, or written by hand), which stays.
      const auto bytes = platform::read_file(file, platform::k_max_user_file_bytes);
      // A file that cannot be read counts as the user's, since it cannot be shown to equal the
      // built-in bytes.
      kept_other = !bytes || *bytes != *content;
      return false;
    }
    const EditBase base = LUMETRA_TRY(base_for_replacement(file));
    // False on the first pass, true on a repeated one. A forced install whose write met a newer
    // version therefore stops here on the second pass instead of overwriting what was just saved.
    if (replacing) {
      return fail(
          Error::typed(FileChanged{}, fmt::format("{} was saved meanwhile", file.string())));
    }
    // Must be set before the write: a failed write leaves the callback at once, and the next pass
    // would not know that one had been tried.
    replacing = true;
    LUMETRA_TRY(write_user_file(file, *content, base));
    return true;
  }));
  // file is a separate path, so moving skill_dir out here does not disturb the edit above, which
  // has finished.
  return TargetChange{std::move(target->skill_dir), written, kept_other};
}

// The separators are changed in a copy, since the view's characters belong to the caller. The
// match is exact: "skill.md" and "docs\SKILL.md" both give none.
std::optional<std::string_view> SkillAssets::get(std::string_view path) {
  std::string normal(path);
  std::ranges::replace(normal, '\\', '/');
  if (normal != k_skill_file) {
    return std::nullopt;
  }
  return detail::builtin_skill_md();
}

// Asks the same lookup that installing makes first, so the two cannot disagree.
bool skill_assets_available() {
  return SkillAssets::get(k_skill_file).has_value();
}

} // namespace lumetra::editors::agent_rules
