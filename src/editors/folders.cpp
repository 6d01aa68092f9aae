/*
 * Supplies the base folders: home and application data come from the platform layer, the current
 * folder from the process.
 */
#include "editors/folders.hpp"

#include "platform/folders.hpp"

#include <system_error>

namespace lumetra::editors::ide_config {

std::filesystem::path home_dir() {
  return platform::home_dir();
}

std::filesystem::path app_data_dir(const std::filesystem::path& home) {
  return platform::roaming_app_data_dir(home);
}

std::filesystem::path current_dir_or(const std::filesystem::path& fallback) {
  std::error_code ec;
  // With an error code, a current folder that was deleted leads to the fallback, not an exception.
  auto current = std::filesystem::current_path(ec);
  if (ec) {
    return fallback;
  }
  return current;
}

} // namespace lumetra::editors::ide_config
