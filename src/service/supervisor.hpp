#pragma once
// The `serve` process: runs the runtime as a supervised child until it ends.

#include "common/error.hpp"

#include <string>
#include <vector>

namespace lumetra::service::supervisor {

// Runs the supervisor with the runtime flags `args` ("--http", "--sse", "--port N", ...; empty
// for MCP over the standard streams) until the runtime ends; its exit code (8 bits) or an
// error.
[[nodiscard]] Result<int> exec_base(std::vector<std::string> args);

} // namespace lumetra::service::supervisor
