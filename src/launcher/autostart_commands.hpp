#pragma once
// The front ends of the logon autostart: `autostart enable|disable|status` and the hidden
// `enable` and `disable`.

#include "common/error.hpp"

#include <string>
#include <vector>

namespace lumetra::launcher {

// Registers the logon task; `args` is a port argument list.
[[nodiscard]] Result<int> dispatch_enable(const std::vector<std::string>& args);
[[nodiscard]] Result<int> dispatch_disable();
[[nodiscard]] Result<int> dispatch_autostart_status();

} // namespace lumetra::launcher
