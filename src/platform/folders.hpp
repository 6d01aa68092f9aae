#pragma once
// Well-known folders of the user and of the running program.

#include "common/error.hpp"

#include <filesystem>
#include <optional>

namespace lumetra::platform {

// An empty variable counts as unset, and so does a value that is not valid UTF-8. These are
// the one rule of the program for each folder: editors, service and dashboard use them alike.

// The user's home folder: HOME, else the user database's entry, else ".".
[[nodiscard]] std::filesystem::path home_dir();
// Where editors keep per-user settings (%APPDATA% on Windows), for the home folder `home`:
// APPDATA when set, else XDG_CONFIG_HOME when absolute, else `home`/.config.
[[nodiscard]] std::filesystem::path roaming_app_data_dir(const std::filesystem::path& home);
// The folders below are none when they cannot be found.
// Per-user program data (%LOCALAPPDATA% on Windows): XDG_DATA_HOME when absolute, else
// ~/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();
// The user's profile folder; the home folder here.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir();
// The absolute path of the running executable, symbolic links resolved.
[[nodiscard]] Result<std::filesystem::path> executable_path();

} // namespace lumetra::platform
