#pragma once
// Settings of the program are environment variables named "<prefix>_<NAME>", looked up
// through a built-in comma-separated prefix list whose only entry is LUMETRA_MCP.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::platform {

// The built-in prefix list.
inline constexpr std::string_view k_env_prefix_list = "LUMETRA_MCP";

// Short names of every setting read through the lookup.
namespace setting {
inline constexpr std::string_view manifest_url = "MANIFEST_URL";
inline constexpr std::string_view manifest_sig_url = "MANIFEST_SIG_URL";
inline constexpr std::string_view public_base_url = "PUBLIC_BASE_URL";
inline constexpr std::string_view base_url = "BASE_URL";
inline constexpr std::string_view version = "VERSION";
inline constexpr std::string_view allow_downgrade = "ALLOW_DOWNGRADE";
inline constexpr std::string_view allow_insecure_updates = "ALLOW_INSECURE_UPDATES";
inline constexpr std::string_view auto_update = "AUTO_UPDATE";
inline constexpr std::string_view update_interval_seconds = "UPDATE_INTERVAL_SECONDS";
inline constexpr std::string_view health_timeout_seconds = "HEALTH_TIMEOUT_SECONDS";
} // namespace setting

// The prefixes of a list: split at commas, each piece trimmed, empty pieces dropped.
[[nodiscard]] std::vector<std::string> env_prefixes(std::string_view prefix_list);

// The variable names that `name` is looked up as, in order.
[[nodiscard]] std::vector<std::string> env_variable_names(std::string_view prefix_list,
                                                          std::string_view name);

// The value of the first variable for `name` that is set and valid UTF-8, unchanged (an
// empty value is a value); none when no such variable exists.
[[nodiscard]] std::optional<std::string> env_lookup(std::string_view name);
[[nodiscard]] std::optional<std::string> env_lookup_in(std::string_view prefix_list,
                                                       std::string_view name);

// True exactly when the setting holds "1".
[[nodiscard]] bool env_switch_on(std::string_view name);

} // namespace lumetra::platform
