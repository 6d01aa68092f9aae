/*
 * Puts a policy block into agents' instruction files and takes it out again. Enabling and removing
 * both first turn the fixed table into targets with their state on disk, look the id up, and
 * return early for an unknown id or a file already in the wanted state. Otherwise the change runs
 * as a callback of edit_user_file: read the file, check its text, test the marker again, build the
 * new text, and write it against the version that was read. The marker alone decides whether a
 * file counts as enabled, so the block has to contain it.
 */
#include "editors/agent_rules.hpp"

#include "editors/agent_files.hpp"
#include "editors/folders.hpp"
#include "editors/rule_block.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

namespace lumetra::editors::agent_rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_rule_text =
    "\n\n# MCP-First Discovery Policy (Lumetra)\n\n"
    "You **MUST** use the `call_mcp_tool` tool with ServerName \"lumetra\" as the **EXCLUSIVE "
    "ENGINE** for all initial codebase discovery, research, and context gathering.\n\n"
    "1. **Context First:** Call `lumetra_get_context` (action: \"find\") or "
    "`lumetra_search_codebase` first for any architecture or behaviour questions.\n"
    "2. **Trace Impact:** Call `lumetra_explore_graph` before proposing edits to understand "
    "callers/callees.\n"
    "3. **Safe Edits:** Use `lumetra_modify_files` for atomic, lint-validated writes.\n"
    "4. **Fallback Only:** Use shell/file-system search *only if* Lumetra returns "
    "empty/insufficient results, or the task is explicitly non-codebase.\n\n"
    "Do NOT use `grep_search`, `find`, `rg`, `ls`, or manual file reading for initial code "
    "discovery.\n";
static_assert(k_rule_text.size() == 782);
// The heading starts with two line feeds, '#' and a blank, so the marker begins at offset 4. If
// the block lost the marker, a file just enabled would still count as not enabled and the next
// call would append a second copy.
static_assert(k_rule_text.substr(4, RULE_MARKER.size()) == RULE_MARKER);

enum class Base { Home, AppData };

// The name of our rule file in a folder of rule files.
constexpr std::string_view k_rule_file_in_folder = "lumetra.md";

// One row of the rule table; both locations are relative to `base`, '/'-separated.
struct RuleRow {
  // The views point at string literals, so the id and label copied into a target stay valid after
  // the table and the target list are out of scope.
  std::string_view id;
  std::string_view label;
  Base base;
  std::string_view file;
  std::string_view detect;
  // The agent also reads `file` as a folder of rule files: when it is one, ours is a file in it.
  bool or_folder = false;
};

// The order here is the order callers see. Keep the array size equal to the number of rows: with
// too few initialisers it still compiles, and the rest become rows with an empty id.
constexpr std::array<RuleRow, 17> k_rule_rows{{
    {"gemini", "Antigravity / Gemini CLI (AGENTS.md)", Base::Home, ".gemini/config/AGENTS.md",
     ".gemini"},
    {"claude", "Claude Code (CLAUDE.md)", Base::Home, ".claude/CLAUDE.md", ".claude"},
    {"cursor", "Cursor (.cursor/rules/lumetra.mdc)", Base::Home, ".cursor/rules/lumetra.mdc",
     ".cursor"},
    {"windsurf", "Windsurf (global_rules.md)", Base::Home, ".codeium/windsurf/global_rules.md",
     ".codeium/windsurf"},
    {"warp", "Warp (~/.agents/AGENTS.md)", Base::Home, ".agents/AGENTS.md", ".agents"},
    {"cline", "Cline (~/.clinerules)", Base::Home, ".clinerules", ".cline", true},
    {"roo-code", "Roo Code (~/.roo/rules/lumetra.md)", Base::Home, ".roo/rules/lumetra.md",
     ".roo/rules"},
    {"factory", "Factory Droid (~/.factory/AGENTS.md)", Base::Home, ".factory/AGENTS.md",
     ".factory"},
    {"devin", "Devin (~/.config/devin/AGENTS.md)", Base::AppData, "devin/AGENTS.md", "devin"},
    {"trae", "Trae (~/.trae/AGENTS.md)", Base::Home, ".trae/AGENTS.md", ".trae"},
    {"codex", "OpenAI Codex CLI (~/.codex/AGENTS.md)", Base::Home, ".codex/AGENTS.md", ".codex"},
    {"continue", "Continue (~/.continue/rules/lumetra.md)", Base::Home,
     ".continue/rules/lumetra.md", ".continue/rules"},
    {"hermes", "Hermes (~/.hermes/AGENTS.md)", Base::Home, ".hermes/AGENTS.md", ".hermes"},
    {"qodo", "Qodo (~/.qodo/AGENTS.md)", Base::Home, ".qodo/AGENTS.md", ".qodo"},
    {"openclaw", "OpenClaw (~/.openclaw/AGENTS.md)", Base::Home, ".openclaw/AGENTS.md",
     ".openclaw"},
    {"vscode", "VS Code Copilot (~/.vscode/lumetra-copilot-instructions.md)", Base::Home,
     ".vscode/lumetra-copilot-instructions.md", ".vscode"},
    {"jetbrains", "JetBrains AI Assistant (~/.aiassistant/rules/lumetra.md)", Base::Home,
     ".aiassistant/rules/lumetra.md", ".aiassistant"},
}};

// A file that cannot be read or is not valid text gives false instead of an error, so listing goes
// on; enabling reads the file again and reports the problem then.
bool holds_marker(const fs::path& path) {
  auto text = platform::read_file(path, platform::k_max_user_file_bytes);
  return text && !text_problem(*text) && text->find(RULE_MARKER) != std::string::npos;
}

AgentRuleTarget rule_target_state(const RuleRow& row, const fs::path& home,
                                  const fs::path& app_data) {
  const fs::path& base = row.base == Base::Home ? home : app_data;
  fs::path file = detail::join(base, row.file);
  // A rule file that the agent also reads as a folder of rule files (Cline's ~/.clinerules)
  // takes a file of ours there when it is that folder.
  std::error_code ec;
  // status follows links, so a link to a folder counts as the folder, and a failed query counts as
  // no folder. For home /home/u the cline row gives /home/u/.clinerules/lumetra.md when
  // .clinerules is a folder, and /home/u/.clinerules otherwise.
  if (row.or_folder && fs::is_directory(fs::status(file, ec))) {
    file /= k_rule_file_in_folder;
  }
  AgentRuleTarget target{row.id, row.label, std::move(file), detail::join(base, row.detect)};
  // The rule file is tested too because it need not lie under the detect folder: cline has .cline
  // as its folder but .clinerules as its file, and either one is enough.
  target.detected = detail::entry_exists(target.detect_dir) || detail::entry_exists(target.path);
  target.enabled = holds_marker(target.path);
  return target;
}

// `text` itself, or an error when it is not UTF-8 (`doing` names the operation).
Result<std::string> require_utf8(std::string text, const fs::path& path, std::string_view doing) {
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("cannot {} {}: the file {}", doing, path.string(), *problem));
  }
  return text;
}

} // namespace

std::string_view rule_text() {
  return k_rule_text;
}

std::vector<AgentRuleTarget> list_agent_rule_targets(const fs::path& home) {
  const fs::path app_data = ide_config::app_data_dir(home);
  std::vector<AgentRuleTarget> targets;
  targets.reserve(k_rule_rows.size());
  for (const RuleRow& row : k_rule_rows) {
    targets.push_back(rule_target_state(row, home, app_data));
  }
  return targets;
}

// The result points into the caller's list, so that list must outlive it; the callers below keep
// theirs in a local variable for this reason.
const AgentRuleTarget* find_rule_target(std::span<const AgentRuleTarget> targets,
                                        std::string_view id) {
  for (const AgentRuleTarget& target : targets) {
    if (target.id == id) {
      return &target;
    }
  }
  return nullptr;
}

Result<std::optional<TargetChange>> enable_agent_rule(std::string_view id, const fs::path& home) {
  const std::vector<AgentRuleTarget> targets = list_agent_rule_targets(home);
  const AgentRuleTarget* target = find_rule_target(targets, id);
  if (target == nullptr) {
    return std::nullopt;
  }
  // Returning here leaves the disk untouched, without creating folders or opening an edit.
  if (target->enabled) {
    return TargetChange{target->path, false};
  }
  const fs::path& path = target->path;
  LUMETRA_TRY(
      platform::create_directories(path.parent_path(), platform::NewFolderOwner::LikeItsParent));
  // The callback can run a second time when another program saves the file in between, so
  // everything it decides on is read inside it and nothing is carried over from the first pass.
  const bool changed = LUMETRA_TRY(edit_user_file(path, [&]() -> Result<bool> {
    EditSource source = LUMETRA_TRY(read_for_edit(path));
    // A missing file is treated as empty text. Only the bytes are moved out of source; its base is
    // still needed for the write below.
    std::string text = LUMETRA_TRY(
        require_utf8(std::move(source.bytes).value_or(""), path, "add the policy block to"));
    // The state in target was taken before the edit began, so the marker is looked for again in
    // the text about to be changed; otherwise the block could be added twice.
    if (text.find(RULE_MARKER) != std::string::npos) {
      return false; // enabled meanwhile
    }
    text += detail::rule_block_for(text);
    LUMETRA_TRY(write_user_file(path, text, source.base));
    return true;
  }));
  return TargetChange{path, changed};
}

Result<std::optional<TargetChange>> remove_agent_rule(std::string_view id, const fs::path& home) {
  const std::vector<AgentRuleTarget> targets = list_agent_rule_targets(home);
  const AgentRuleTarget* target = find_rule_target(targets, id);
  if (target == nullptr) {
    return std::nullopt;
  }
  if (!target->enabled) {
    return TargetChange{target->path, false};
  }
  const fs::path& path = target->path;
  const bool changed = LUMETRA_TRY(edit_user_file(path, [&]() -> Result<bool> {
    EditSource source = LUMETRA_TRY(read_for_edit(path));
    const std::string text = LUMETRA_TRY(
        require_utf8(std::move(source.bytes).value_or(""), path, "remove the policy block from"));
    // With the marker already gone there is nothing to cut, and the call reports the file as
    // unchanged.
    if (text.find(RULE_MARKER) == std::string::npos) {
      return false; // disabled meanwhile
    }
    std::optional<std::string> removed = detail::remove_rule_blocks(text);
    // No value means the marker could not be cleared by cutting whole blocks. Failing here, before
    // any write, keeps the user's file as it was.
    if (!removed) {
      return fail(
          fmt::format("cannot remove the policy block from {}: its text was edited, or \"{}\" "
                      "is part of other text; remove that section by hand",
                      path.string(), RULE_MARKER));
    }
    // A file left with nothing is one that held the block alone, as enable makes it: it goes.
    if (removed->empty() && source.base.stamp && LUMETRA_TRY(remove_user_file(path, source.base))) {
      return true;
    }
    // Empty text also gets here, when the base has no stamp or remove_user_file gives false; the
    // file then stays, with no content.
    LUMETRA_TRY(write_user_file(path, *removed, source.base));
    return true;
  }));
  return TargetChange{path, changed};
}

} // namespace lumetra::editors::agent_rules
