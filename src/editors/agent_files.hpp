#pragma once
// What the rule and skill operations of agent_rules share: paths from their tables, an
// existence test that never fails, and the built-in SKILL.md. Their files are read and
// written through user_file.hpp.

#include <filesystem>
#include <string_view>

namespace lumetra::editors::agent_rules::detail {

// `base` joined with each '/'-separated component of `relative`, with the platform's separator.
[[nodiscard]] std::filesystem::path join(std::filesystem::path base, std::string_view relative);

// True when an entry of any kind (a dangling symbolic link included) is at `path`; false
// also when its metadata cannot be read.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path);

// The built-in SKILL.md, generated from src/editors/SKILL.md when the program is built.
[[nodiscard]] std::string_view builtin_skill_md();

} // namespace lumetra::editors::agent_rules::detail
