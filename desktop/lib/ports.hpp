#pragma once
// The dashboard's port, the runtime version pin and the capability for another dashboard port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib {

inline constexpr std::uint16_t DEFAULT_DASHBOARD_PORT = 8686;

// The port the desktop serves its dashboard on: LUMETRA_DASHBOARD_PORT by the program's one
// rule for port variables (platform::dashboard_port_from_env), and 8686 when it is unset or 0,
// which asks for any free port, one the window could not be pointed at. The service's port is
// not the desktop's to decide: its children ask the locator, as every command does.
[[nodiscard]] std::uint16_t dashboard_port();

// None for a plain version (three all-digit parts), else the version text unchanged.
[[nodiscard]] std::optional<std::string> pinned_runtime_version(std::string_view version);

// The built-in capability rewritten for `port`, or none for the default port.
[[nodiscard]] std::optional<std::string> port_capability_text(std::uint16_t port);

// Every occurrence of `from` in `text` replaced by `to`, left to right, without overlaps.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

} // namespace lumetra::desktop_lib
