#include "editors/folders.hpp"

#include "platform/env.hpp"
#include "platform/folders.hpp"

#include <system_error>

namespace lumetra::editors::ide_config {

std::filesystem::path home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = platform::get_env(name)) {
      return std::filesystem::path(*value);
    }
  }
  if (auto home = platform::home_dir()) {
    return *home;
  }
  return ".";
}

std::filesystem::path app_data_dir(const std::filesystem::path& home) {
  if (auto value = platform::get_env("APPDATA")) {
    return std::filesystem::path(*value);
  }
  return home / "AppData" / "Roaming";
}

std::filesystem::path current_dir_or(const std::filesystem::path& fallback) {
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) {
    return fallback;
  }
  return current;
}

} // namespace lumetra::editors::ide_config
