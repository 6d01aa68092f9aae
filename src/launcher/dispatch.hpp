#pragma once
// The dispatcher: runs one parsed command by calling the operation that does its work.

#include "common/error.hpp"
#include "launcher/command.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::launcher {

// "--port" followed by the port in decimal when a port is given, else the empty list.
[[nodiscard]] std::vector<std::string> port_args(std::optional<std::uint16_t> port);

// Runs the command of `cli`; an exit code or the error to print.
[[nodiscard]] Result<int> dispatch(cli::Cli cli);

// The program run without arguments: on a terminal the status panel and an offer to start
// the service; with standard output redirected (an editor started it) the runtime over the
// standard streams.
[[nodiscard]] Result<int> bare_invocation();

} // namespace lumetra::launcher
