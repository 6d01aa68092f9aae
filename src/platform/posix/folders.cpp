/*
 * Finds the user's folders and the running executable from environment variables, the password
 * database and /proc. The home folder is HOME when set, else the database entry, and the data and
 * configuration folders fall back to places below a home. Nothing here creates a folder or checks
 * that one exists.
 */
#include "platform/folders.hpp"

#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumetra::platform {
namespace {

// A folder named by a variable; an empty value counts as unset.
std::optional<std::filesystem::path> env_path(std::string_view name) {
  auto value = get_env(name);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

// The XDG base-directory variables must hold absolute paths; a relative one is ignored.
std::optional<std::filesystem::path> xdg_path(std::string_view name) {
  auto path = env_path(name);
  if (!path || !path->is_absolute()) {
    return std::nullopt;
  }
  return path;
}

// The entry's strings lie in the buffer, so the path is copied out before it goes. Without a hint
// the buffer starts at 16384 bytes and doubles on ERANGE, six times at most to reach 1 MiB; a
// further ERANGE gives none.
std::optional<std::filesystem::path> password_database_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> known_home() {
  if (auto home = env_path("HOME")) {
    return home;
  }
  return password_database_home();
}

} // namespace

// With no home known this answers the current folder, whereas local_app_data_dir and profile_dir
// answer none.
std::filesystem::path home_dir() {
  return known_home().value_or(std::filesystem::path("."));
}

// APPDATA comes first and may be relative; XDG_CONFIG_HOME counts only when absolute.
std::filesystem::path roaming_app_data_dir(const std::filesystem::path& home) {
  if (auto app_data = env_path("APPDATA")) {
    return *app_data;
  }
  if (auto config = xdg_path("XDG_CONFIG_HOME")) {
    return *config;
  }
  return home / ".config";
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto data = xdg_path("XDG_DATA_HOME")) {
    return data;
  }
  auto home = known_home();
  if (!home) {
    return std::nullopt;
  }
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> profile_dir() {
  return known_home();
}

// The kernel keeps this link to the running program, so neither the current folder nor argv
// matters.
Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return fail(Error::os(ec).context("cannot read /proc/self/exe"));
  }
  return path;
}

} // namespace lumetra::platform
