#pragma once
// Well-known folders of the user and of the running program.

#include "common/error.hpp"

#include <filesystem>
#include <optional>

namespace lumetra::platform {

// Each folder is none when it cannot be found. An empty variable counts as unset, and so
// does a value that is not valid UTF-8.

// The user's home folder: HOME, else the user database's entry.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();
// Where editors keep per-user settings (%APPDATA% on Windows): APPDATA when set, else
// XDG_CONFIG_HOME when absolute, else ~/.config.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data_dir();
// Per-user program data (%LOCALAPPDATA% on Windows): XDG_DATA_HOME when absolute, else
// ~/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();
// The user's profile folder; the home folder here.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir();
// The absolute path of the running executable, symbolic links resolved.
[[nodiscard]] Result<std::filesystem::path> executable_path();

} // namespace lumetra::platform
