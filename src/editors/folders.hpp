#pragma once
// The folders that editor and agent locations are built on.

#include <filesystem>

namespace lumetra::editors::ide_config {

// The user's home folder, first hit wins: HOME when set and valid UTF-8 (an empty value
// gives an empty path), then USERPROFILE under the same rule, then the operating system's
// home folder of the current user, then ".".
[[nodiscard]] std::filesystem::path home_dir();

// The roaming application-data folder: APPDATA when set and valid UTF-8, taken as it is;
// otherwise `home` joined with "AppData" and "Roaming".
[[nodiscard]] std::filesystem::path app_data_dir(const std::filesystem::path& home);

// The process's current folder, or `fallback` when it cannot be determined.
[[nodiscard]] std::filesystem::path current_dir_or(const std::filesystem::path& fallback);

} // namespace lumetra::editors::ide_config
