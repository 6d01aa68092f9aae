#pragma once
// The command handlers that the dispatcher hands whole commands to: the first-run install
// wizard, the autostart front ends and `version --json`.

#include "common/error.hpp"

#include <string>
#include <vector>

namespace lumetra::launcher {

// The first-run wizard; with `quiet` it only starts the service.
[[nodiscard]] Result<int> dispatch_install(bool quiet);
// Registers the logon task; `args` is a port argument list.
[[nodiscard]] Result<int> dispatch_enable(const std::vector<std::string>& args);
[[nodiscard]] Result<int> dispatch_disable();
[[nodiscard]] Result<int> dispatch_autostart_status();
// Prints the JSON document of `version --json` on standard output.
[[nodiscard]] Status print_version_json();

} // namespace lumetra::launcher
