#pragma once
// File access shared by the rule and skill operations of agent_rules: existence tests that
// never fail, a read that tells a missing file from an unreadable one, and the atomic write of
// a file the user owns.

#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors::agent_rules::detail {

// `base` joined with each '/'-separated component of `relative`, with the platform's separator.
[[nodiscard]] std::filesystem::path join(std::filesystem::path base, std::string_view relative);

// True when an entry of any kind (a dangling symbolic link included) is at `path`; false
// also when its metadata cannot be read.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path);

// The whole file, none when nothing is at `path`, an error when it exists but cannot be read.
[[nodiscard]] Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` atomically. A symbolic link is followed, so that the
// file it points at is replaced and the link stays; an existing file keeps its permission bits.
[[nodiscard]] Status write_user_file(const std::filesystem::path& path, std::string_view bytes);

// The built-in SKILL.md, generated from src/editors/SKILL.md when the program is built.
[[nodiscard]] std::string_view builtin_skill_md();

} // namespace lumetra::editors::agent_rules::detail
