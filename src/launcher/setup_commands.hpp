#pragma once
// The `setup` commands: editors' MCP entries, agents' policy blocks and skill files.

#include "common/error.hpp"
#include "launcher/command.hpp"

namespace lumetra::launcher {

// Runs one `setup` command; its lines go to standard output.
[[nodiscard]] Result<int> dispatch_setup(const cli::SetupAction& action);

} // namespace lumetra::launcher
