#pragma once
// The two ports of this program, the service's and the dashboard's: the one home of their
// defaults and of the environment variables that set them, and the one reading of those
// variables, the desktop's included. Which port a caller reaches the service on is the
// locator's answer (service/locator.hpp), which takes LUMETRA_PORT from here.

#include "common/number.hpp"
#include "platform/env.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumetra::platform {

inline constexpr std::uint16_t k_default_service_port = 8585;
inline constexpr std::uint16_t k_default_dashboard_port = 8686;
inline constexpr std::string_view k_service_port_env = "LUMETRA_PORT";
inline constexpr std::string_view k_dashboard_port_env = "LUMETRA_DASHBOARD_PORT";

// A port variable: none when it is unset or not valid UTF-8; its value when that is a port
// (decimal digits after one optional "+", at most 65535, nothing trimmed; 0 included), else
// `fallback`: a set but invalid value still counts as set.
[[nodiscard]] inline std::optional<std::uint16_t> port_from_env(std::string_view name,
                                                                std::uint16_t fallback) {
  const auto value = get_env(name);
  if (!value) {
    return std::nullopt;
  }
  return number::parse_port(*value).value_or(fallback);
}

// LUMETRA_PORT by that rule, 8585 for an invalid value.
[[nodiscard]] inline std::optional<std::uint16_t> service_port_from_env() {
  return port_from_env(k_service_port_env, k_default_service_port);
}

// LUMETRA_DASHBOARD_PORT by that rule, 8686 for an invalid value.
[[nodiscard]] inline std::optional<std::uint16_t> dashboard_port_from_env() {
  return port_from_env(k_dashboard_port_env, k_default_dashboard_port);
}

} // namespace lumetra::platform
