/*
 * Expands the prefix list into full variable names and tries them in list order, so an earlier
 * prefix wins over a later one.
 */
#include "platform/env_lookup.hpp"

#include "common/strings.hpp"
#include "platform/env.hpp"

namespace lumetra::platform {

std::vector<std::string> env_prefixes(std::string_view prefix_list) {
  std::vector<std::string> prefixes;
  for (std::string_view piece : strings::split(prefix_list, ',')) {
    piece = strings::trim(piece);
    // Testing after the trim drops blank pieces too: "A, ,B" gives A and B, never a name like
    // "_VERSION".
    if (!piece.empty()) {
      prefixes.emplace_back(piece);
    }
  }
  return prefixes;
}

std::vector<std::string> env_variable_names(std::string_view prefix_list, std::string_view name) {
  std::vector<std::string> names;
  for (const std::string& prefix : env_prefixes(prefix_list)) {
    names.push_back(prefix + "_" + std::string(name));
  }
  return names;
}

std::optional<std::string> env_lookup_in(std::string_view prefix_list, std::string_view name) {
  for (const std::string& variable : env_variable_names(prefix_list, name)) {
    if (auto value = platform::get_env(variable)) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> env_lookup(std::string_view name) {
  return env_lookup_in(k_env_prefix_list, name);
}

bool env_switch_on(std::string_view name) {
  // An unset variable gives an empty optional, which never equals "1", so it reads as off, as does
  // "true".
  return env_lookup(name) == "1";
}

} // namespace lumetra::platform
