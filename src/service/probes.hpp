#pragma once
// Read-only probes of the runtime's HTTP endpoints on 127.0.0.1, and the waits built on them.
//
// A probe that cannot reach the runtime, runs out of time or gets a status outside 200-299
// gives none: that is "not healthy", not an error. A body that is not a valid snapshot is an
// error ("invalid /healthz response", "invalid /status response"). Each probe makes its own
// request; nothing is kept between calls.

#include "common/error.hpp"
#include "platform/process.hpp"
#include "service/status_report.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumetra::service {

// Time limits of one request, the whole exchange included.
inline constexpr std::chrono::seconds k_health_probe_timeout{2};
inline constexpr std::chrono::seconds k_app_status_probe_timeout{5};

// The runtime's snapshot when it reports status "ready" for product "lumetra-mcp"; none
// otherwise. Version and schema are not judged here.
[[nodiscard]] Result<std::optional<HealthSnapshot>> probe_health(std::uint16_t port);
// The /status answer when its product is "lumetra-mcp"; none otherwise.
[[nodiscard]] Result<std::optional<AppStatusSnapshot>> probe_app_status(std::uint16_t port);

// Probes at once and then every 250 ms until the runtime is healthy. A probe error ends the
// wait with that error; at the deadline: "Lumetra MCP did not become healthy on port <port>
// within <seconds> seconds".
[[nodiscard]] Status wait_for_health(std::uint16_t port, std::chrono::seconds timeout);

// Returns as soon as the process has ended; when it still runs at the deadline, after a
// further 500 ms. True when it has ended.
bool wait_for_exit(const platform::ProcessHandle& process, std::chrono::milliseconds timeout);

// Returns as soon as no healthy runtime answers on `port` (polled every 20 ms), or at the
// deadline. True when none answers.
[[nodiscard]] bool wait_for_no_health(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace lumetra::service
