#pragma once
// Agent instruction files and agent skill folders.
//
// Two fixed tables of known locations, built afresh on every call from the home folder H the
// caller passes: the rule targets (an agent's global instruction file, which can carry the
// MCP-first policy block) and the skill targets (an agent's skill folder, which can receive the
// built-in SKILL.md). One rule target lies under the roaming application-data folder
// (`ide_config::app_data_dir(H)`) and one skill target under a project folder: the process's
// current folder by default, or the folder the caller names (the dashboard names H).
//
// Nothing is cached and nothing is locked; every file is read again on each call. Every write
// replaces the file atomically (a temporary sibling, flushed, renamed over it) through
// user_file.hpp, with the file's attributes; a rule file that is a symbolic link is written
// through the link. A write goes ahead only while the file is the version it was made from:
// a rule file saved by another program meanwhile is edited once more from what it now holds,
// and a SKILL.md saved meanwhile is kept. Errors of the file system come back with the
// platform layer's text, which names the call and the path.

#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumetra::editors::agent_rules {

// The heading text of the policy block. A rule file whose text holds it anywhere counts as
// enabled.
inline constexpr std::string_view RULE_MARKER = "MCP-First Discovery Policy (Lumetra)";

// The policy block that enabling appends: two line feeds, the level-one heading with
// RULE_MARKER, and the policy lines, with line-feed line ends (782 bytes).
[[nodiscard]] std::string_view rule_text();

// One agent instruction file with its state at the time the table was built.
struct AgentRuleTarget {
  std::string_view id;
  std::string_view label;
  // The rule file; where the agent reads a folder of rule files in its place (Cline) and that
  // folder is there, our file in it (lumetra.md).
  std::filesystem::path path;
  std::filesystem::path detect_dir; // its existence shows the agent is installed
  bool detected = false;            // detect_dir or path exists (any kind of entry)
  bool enabled = false;             // path reads as UTF-8 text holding RULE_MARKER
};

// What a change of one target did: the file or folder acted on, and whether anything was
// written (false: it already was in the wanted state).
struct TargetChange {
  std::filesystem::path path;
  bool changed = false;
  // Nothing was written because a file of the user's is where ours goes (a skill file that is
  // not the one this program writes).
  bool kept_other = false;
  friend bool operator==(const TargetChange&, const TargetChange&) = default;
};

// The 17 rule targets of `home`, in their fixed order, with their state. Never fails.
[[nodiscard]] std::vector<AgentRuleTarget>
list_agent_rule_targets(const std::filesystem::path& home);

// The first row whose id equals `id` byte for byte, or null.
[[nodiscard]] const AgentRuleTarget* find_rule_target(std::span<const AgentRuleTarget> targets,
                                                      std::string_view id);

// Appends the policy block to the rule file of target `id`, creating the file and its
// folders when missing. None for an unknown id (nothing touched); (rule file, false) when it
// is already enabled. A rule file that exists but cannot be read, or whose text is not valid
// UTF-8, is an error and is left as it was.
[[nodiscard]] Result<std::optional<TargetChange>>
enable_agent_rule(std::string_view id, const std::filesystem::path& home);

// Removes the policy block from the rule file of target `id`: every copy of the block as it
// was written (also with CRLF line ends, without its final line break at the end of the file,
// or with fewer blank lines before its heading), then the trailing white space of the text,
// ending it with one line break unless it is empty; a file left empty is removed (as enable
// made it, or it held the block alone). None for an unknown id; (rule file, false)
// when the target is not enabled, without rewriting the file. When the marker would still be
// left in the text (the block was edited, or the marker is part of the user's own text) the
// call fails with an error that says so and the file is left as it was: text the user wrote is
// never cut.
[[nodiscard]] Result<std::optional<TargetChange>>
remove_agent_rule(std::string_view id, const std::filesystem::path& home);

// One agent skill folder. Carries no state: `get_skill_status` tells whether the skill is
// installed, callers test `detect_dir` themselves.
struct SkillTarget {
  std::string_view id;
  std::string_view label;
  std::filesystem::path skill_dir;  // receives SKILL.md
  std::filesystem::path detect_dir; // its existence shows the agent is installed
};

struct SkillStatus {
  bool installed = false; // an entry named SKILL.md exists in skill_dir, whatever its kind
  std::filesystem::path skill_dir;
  friend bool operator==(const SkillStatus&, const SkillStatus&) = default;
};

// The 12 skill targets in their fixed order. The project-level row lies under `project`;
// the overloads without it use the current folder (or `home` when that cannot be found).
// Never fails.
[[nodiscard]] std::vector<SkillTarget> list_skill_targets(const std::filesystem::path& home);
[[nodiscard]] std::vector<SkillTarget> list_skill_targets(const std::filesystem::path& home,
                                                          const std::filesystem::path& project);

[[nodiscard]] const SkillTarget* find_skill_target(std::span<const SkillTarget> targets,
                                                   std::string_view id);

// None for an unknown id. Never fails.
[[nodiscard]] std::optional<SkillStatus> get_skill_status(std::string_view id,
                                                          const std::filesystem::path& home);
[[nodiscard]] std::optional<SkillStatus> get_skill_status(std::string_view id,
                                                          const std::filesystem::path& home,
                                                          const std::filesystem::path& project);

// Writes the built-in SKILL.md into the skill folder of target `id`, creating the folder even
// when the agent is not detected. None for an unknown id; (skill folder, false) when an entry
// named SKILL.md is already there and `force` is false (also one saved while this one was
// written), with `kept_other` when it is not the built-in file byte for byte; (skill folder,
// true) when written. A forced install that finds SKILL.md saved
// by another program after it looked fails with "<file> changed while it was being edited;
// nothing was written".
// Fails with "bundled skill assets not found" when the program carries no SKILL.md.
[[nodiscard]] Result<std::optional<TargetChange>>
install_global_skill_from_assets(std::string_view id, const std::filesystem::path& home,
                                 bool force);
[[nodiscard]] Result<std::optional<TargetChange>>
install_global_skill_from_assets(std::string_view id, const std::filesystem::path& home,
                                 const std::filesystem::path& project, bool force);

// The asset set compiled into the program; nothing is read from disk at run time.
class SkillAssets {
public:
  // The bytes of the asset at `path` (backslashes read as forward slashes, then compared
  // exactly and case-sensitively), or none. The one asset is "SKILL.md".
  [[nodiscard]] static std::optional<std::string_view> get(std::string_view path);
};

// Whether SkillAssets::get finds "SKILL.md".
[[nodiscard]] bool skill_assets_available();

} // namespace lumetra::editors::agent_rules
