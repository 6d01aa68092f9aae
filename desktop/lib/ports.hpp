#pragma once
// The two ports, the runtime version pin and the capability for another dashboard port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib {

inline constexpr std::uint16_t DEFAULT_DASHBOARD_PORT = 8686;
inline constexpr std::uint16_t DEFAULT_SERVICE_PORT = 8585;

// A port from a variable's value (none for an absent or non-UTF-8 variable): trimmed of
// Unicode white space, one optional "+", ASCII digits with any leading zeros, 1 to 65535;
// anything else gives `fallback`.
[[nodiscard]] std::uint16_t port_from_value(const std::optional<std::string>& value,
                                            std::uint16_t fallback);
// The same, read from the process environment.
[[nodiscard]] std::uint16_t env_port(std::string_view name, std::uint16_t fallback);

// None for a plain version (three all-digit parts), else the version text unchanged.
[[nodiscard]] std::optional<std::string> pinned_runtime_version(std::string_view version);

// The built-in capability rewritten for `port`, or none for the default port.
[[nodiscard]] std::optional<std::string> port_capability_text(std::uint16_t port);

// Every occurrence of `from` in `text` replaced by `to`, left to right, without overlaps.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

} // namespace lumetra::desktop_lib
