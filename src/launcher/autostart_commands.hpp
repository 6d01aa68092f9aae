#pragma once
// The front ends of the logon autostart: `autostart enable|disable|status` and the hidden
// `enable` and `disable`.

#include "common/error.hpp"

#include <cstdint>
#include <optional>

namespace lumetra::launcher {

// Registers the logon task for the port the user named, else the port of the rules.
[[nodiscard]] Result<int> dispatch_enable(std::optional<std::uint16_t> named_port);
[[nodiscard]] Result<int> dispatch_disable();
[[nodiscard]] Result<int> dispatch_autostart_status();

} // namespace lumetra::launcher
