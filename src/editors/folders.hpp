#pragma once
// The folders that editor and agent locations are built on.

#include <filesystem>

namespace lumetra::editors::ide_config {

// The user's home folder: the platform's one rule (platform::home_dir).
[[nodiscard]] std::filesystem::path home_dir();

// The roaming application-data folder of `home`: the platform's one rule
// (platform::roaming_app_data_dir).
[[nodiscard]] std::filesystem::path app_data_dir(const std::filesystem::path& home);

// The process's current folder, or `fallback` when it cannot be determined.
[[nodiscard]] std::filesystem::path current_dir_or(const std::filesystem::path& fallback);

} // namespace lumetra::editors::ide_config
