#pragma once
// The `serve` process: runs the runtime as a supervised child until it ends.
//
// `exec_base` holds the install folder and writes the pid (and in HTTP mode the port) file
// (`ServiceFilesClaim`), selects the runtime release, turns the shutdown signals into
// `Control::Shutdown` and hands over to the supervision loop `supervise_with_validation`
// (supervisor.hpp), with the validator of activation.hpp; it tells its phase as it goes
// (`ServiceFilesClaim::tell`).
//
// Test-only environment variables, read by `exec_base` only in builds that build the tests
// (LUMETRA_TEST_SEAMS); the shipped program holds neither name:
//   LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS  the shutdown grace in milliseconds (else 10 s)
//   LUMETRA_MCP_TEST_BACKOFF_BASE_MS    the first restart delay in milliseconds (else 1 s)

#include "common/error.hpp"

#include <string>
#include <vector>

namespace lumetra::service::supervisor {

// Runs the supervisor with the runtime flags `args` ("--http", "--sse", "--port N", ...; empty
// for MCP over the standard streams) until the runtime ends; its exit code (8 bits) or an
// error. The flags reach the runtime unchanged.
[[nodiscard]] Result<int> exec_base(std::vector<std::string> args);

} // namespace lumetra::service::supervisor
