#pragma once
// The dashboard process: its port, the server in the foreground, and the detached copy that
// the command line starts, adopts, finds and stops through `dashboard.pid` in the install
// directory.
//
// The dashboard these operations act on is this install's as `service::locate` tells it: a
// process of this program running `dashboard serve` (or `ui serve`) that holds the install
// folder, as the dashboard server does for its whole life. A pid file that names any other
// process counts as naming none; another install's dashboard is reported and never
// signalled.

#include "common/error.hpp"
#include "platform/ports.hpp"
#include "platform/reporter.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumetra::dashboard {

inline constexpr std::uint16_t k_default_dashboard_port = platform::k_default_dashboard_port;
inline constexpr std::chrono::seconds k_identity_probe_timeout{2};
inline constexpr std::chrono::seconds k_stop_exit_timeout{10};
// How long a started dashboard is given to answer identity: it binds its port at once, so
// only one that hangs takes this long.
inline constexpr std::chrono::seconds k_answer_timeout{30};

// The given port as it is (0 included); else LUMETRA_DASHBOARD_PORT when it is a strict
// decimal port (optional "+", digits, at most 65535; nothing trimmed); else 8686.
[[nodiscard]] std::uint16_t resolve_dashboard_port(std::optional<std::uint16_t> port);

// Builds the state, binds 127.0.0.1:`port`, writes "lumetra-mcp: dashboard running at
// http://127.0.0.1:<port>" on standard error and serves until the process is ended. With port
// 0 the system picks the port, and that port is the one reported. Errors: "failed to bind
// 127.0.0.1:<port>" with the OS error, "failed to start async runtime", "dashboard server
// error". A key in LUMETRA_DASHBOARD_KEY (from the desktop program) is taken out of the
// environment and proves the pages that its window asks for (`net::page_proof`).
[[nodiscard]] Status run_foreground(std::uint16_t port);

// What answers the identity request on a port.
struct DashboardProbe {
  enum class Kind { Free, Ours, Foreign };
  Kind kind = Kind::Free;
  std::uint32_t pid = 0; // for Ours: the answer's pid (0 when it named none)

  friend bool operator==(const DashboardProbe&, const DashboardProbe&) = default;
};

// GET /api/dashboard/identity on 127.0.0.1:`port`, bounded by 2 seconds: Free when nothing
// answers, Ours when the JSON answer's `app` is "lumetra-mcp-dashboard", else Foreign.
[[nodiscard]] DashboardProbe probe_identity(std::uint16_t port);

// Where the detached dashboard runs, and whether this call started it.
struct DetachedDashboard {
  std::optional<std::uint32_t> started; // the pid of a dashboard started by this call
  std::uint16_t port = 0;               // the port it serves
};

// Starts `dashboard serve --port <port>` detached and, once that process itself answers
// identity on the port, records its pid in dashboard.pid; starts none when this install's
// dashboard already runs (its port is the one on its command line, else `port`; its pid is
// recorded). One start at a time: a start beside another waits for it under the dashboard's
// control lock (saying so on `output.err`) and then finds its dashboard. Errors, after which
// nothing is recorded: "port <port> is served by the dashboard of another install — PID <pid>
// (external process)", "port <port> is already in use by another process (not the
// dashboard)", "dashboard ended before it answered on port <port>" over the last error line
// of its run's log (else "(see <log>)"), "dashboard PID <pid> did not answer on port <port>
// within 30 seconds; it was ended", those of the control lock (control_lock.hpp), "failed to
// resolve launcher executable path", "failed to spawn dashboard process", the log files' OS
// errors and those of writing the pid file.
[[nodiscard]] Result<DetachedDashboard> start_detached(std::uint16_t port,
                                                       const platform::terminal::Reporter& output);

// Terminates this install's dashboard: true when a live one was stopped; false when none runs
// (the pid file is then deleted and nothing is signalled). Errors: "failed to terminate PID <pid>".
[[nodiscard]] Result<bool> stop_detached();

} // namespace lumetra::dashboard
