#pragma once
// The background service as the commands see it: start, stop, restart and report it. The
// files and port rules it works through are in service_files.hpp, the probes in probes.hpp.
// The operations print through `output`: the command's result on `out`, progress and notices
// on `err`.
//
// Each operation asks the locator (`locate_endpoint`, locator.hpp) which service is this
// install's, whatever port it serves, and on which port another install's service is looked
// for ("(external process)", never signalled): a named port, else the port a new start takes.
// `start` on another port than the one this install's service serves starts nothing;
// `restart` keeps the port it serves. Every start is done once the supervisor it waits for
// tells that its runtime passed validation. `stop` fails, after its waits, while something
// still answers healthy on the service's port.

#include "common/error.hpp"
#include "platform/reporter.hpp"
#include "service/probes.hpp"
#include "service/service_files.hpp"
#include "service/status_report.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumetra::service {

// What a service command was asked, as the command line parsed it.
struct ServiceOptions {
  std::optional<std::uint16_t> port; // a port the user named; none leaves it to the locator
  bool json = false;                 // `status`: the report as JSON instead of the panel
};

// How `status` shows its report without "--json": the panel of the command line.
using PanelPrinter = std::function<void(const StatusReport&, const IndexerOutcome&)>;

// Launches the detached `serve --http --port <p>` on the port a new start takes
// (`start_port`; output appended to logs/stdout.log and logs/stderr.log in the install
// directory) and waits up to 60 s until its supervisor tells that the runtime passed
// validation; a service of this install that is still starting or restarting is waited for
// in the same way, one that serves is the outcome at once. A service of this install that is
// stopping is not running: `start` waits up to `k_stopping_timeout` for its end, and then
// starts.
[[nodiscard]] Status start(const ServiceOptions& options,
                           const platform::terminal::Reporter& output);
// Terminates this install's service and removes its pid file. Fails
// when it cannot be terminated or is still there after the wait.
[[nodiscard]] Status stop(const ServiceOptions& options,
                          const platform::terminal::Reporter& output);
// `stop`, then `start` on the port the running service serves.
[[nodiscard]] Status restart(const ServiceOptions& options,
                             const platform::terminal::Reporter& output);
// Writes the status report as JSON with `json`, else shows it through `panel`; gives the
// report it showed.
[[nodiscard]] Result<StatusReport> status(const ServiceOptions& options,
                                          const platform::terminal::Reporter& output,
                                          const PanelPrinter& panel);

// The report of this install's service where it runs, else of the port a new start takes, or
// of the named port (the health, update state and app status as `status` gathers them; `json`
// plays no part). Fails on a health probe error or an unreadable update state.
[[nodiscard]] Result<StatusReport> build_status_report(const ServiceOptions& options);

// Time limits of the operations.
inline constexpr std::chrono::seconds k_start_health_timeout{60};
inline constexpr std::chrono::seconds k_stop_exit_timeout{10};
// How long `start` waits for a service on its way out to end: its runtime's shutdown grace
// (10 s), and the end of its tree, with room to spare.
inline constexpr std::chrono::seconds k_stopping_timeout{30};
inline constexpr std::chrono::seconds k_indexer_status_timeout{20};

} // namespace lumetra::service
