#pragma once
// The `dashboard` command (alias `ui`): start, stop or serve the local web dashboard and
// open it in the browser.

#include "common/error.hpp"
#include "launcher/command.hpp"

#include <optional>

namespace lumetra::launcher {

// Runs `dashboard` with its optional nested action; `port` is the port given to `dashboard`
// itself (a nested command's own port wins over it).
[[nodiscard]] Result<int> dispatch_dashboard(const std::optional<cli::DashboardAction>& action,
                                             cli::Port port);

} // namespace lumetra::launcher
