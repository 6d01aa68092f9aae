/*
 * Reads and changes the process environment, copying the names first because a string_view need
 * not end in the null byte that the C calls expect.
 */
#include "platform/env.hpp"

#include "common/utf8.hpp"

#include <cstdlib>
#include <string>

namespace lumetra::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !utf8::is_valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// A value that is not valid UTF-8 counts as set here, while get_env gives none for it.
bool env_is_set(std::string_view name) {
  return std::getenv(std::string(name).c_str()) != nullptr;
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) {
  ::unsetenv(std::string(name).c_str());
}

} // namespace lumetra::platform
