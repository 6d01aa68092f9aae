#pragma once
// The background service as the commands see it: start, stop, restart and report it. The
// files and port rules it works through are in service_files.hpp, the probes in probes.hpp.
// The operations print through `output`: the command's result on `out`, progress and notices
// on `err`.
//
// Each operation asks `locate` (locator.hpp) which service is this install's, whatever port
// it serves: the pid file's, else the one found among the running processes of this program.
// A named port chooses among several of ours and names the port where another install's
// service is looked for ("(external process)", never signalled). `start` on another port than
// the one this install's service serves starts nothing; `restart` keeps the port it serves.
// `stop` fails, after its waits, while something still answers healthy on the service's port.

#include "common/error.hpp"
#include "platform/reporter.hpp"
#include "service/probes.hpp"
#include "service/service_files.hpp"
#include "service/start_activation.hpp"
#include "service/status_report.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumetra::service {

// What a service command was asked, as the command line parsed it.
struct ServiceOptions {
  std::optional<std::uint16_t> port; // a port the user named; none leaves it to the rules
  bool json = false;                 // `status`: the report as JSON instead of the panel

  // The named port, else LUMETRA_PORT (8585 when it is set but invalid), else 8585; never
  // the port file. The port that `start` and `stop` address.
  [[nodiscard]] std::uint16_t named_or_default_port() const;
  // The port a foreground command addresses (`effective_port`): the named port, else
  // LUMETRA_PORT, else the port a live service recorded, else 8585.
  [[nodiscard]] std::uint16_t addressed_port() const;
};

// How `status` shows its report without "--json": the panel of the command line.
using PanelPrinter = std::function<void(const StatusReport&, const IndexerOutcome&)>;

// What a start or restart found or left running: this install's service that was already
// running, another one that answers on the port (`External`, no pid of ours), or the service
// it launched, with how the activation of a release staged when it launched it ended.
struct Started {
  enum class Kind { AlreadyRunning, External, Spawned };
  Kind kind = Kind::Spawned;
  std::uint32_t pid = 0; // AlreadyRunning and Spawned
  std::optional<ActivationOutcome> activation;
};

// Launches the detached `serve --http --port <p>` (output appended to logs/stdout.log and
// logs/stderr.log in the install directory) and waits up to 60 s until the runtime is
// healthy; returns at once when the service is already known to run. A service of this
// install that is stopping is not running: `start` waits up to `k_stopping_timeout` for its
// end, and then starts.
[[nodiscard]] Result<Started> start(const ServiceOptions& options,
                                    const platform::terminal::Reporter& output);
// Terminates the process that the pid file names and removes the pid and port files. Fails
// when it cannot be terminated or is still there after the wait.
[[nodiscard]] Status stop(const ServiceOptions& options,
                          const platform::terminal::Reporter& output);
// `stop`, then `start` on the port the running service recorded; the service it launched.
[[nodiscard]] Result<Started> restart(const ServiceOptions& options,
                                      const platform::terminal::Reporter& output);
// Writes the status report as JSON with `json`, else shows it through `panel`.
[[nodiscard]] Status status(const ServiceOptions& options,
                            const platform::terminal::Reporter& output, const PanelPrinter& panel);

// The report of the service on the addressed port (the health, update state and app status
// as `status` gathers them; `json` plays no part). Fails on a health probe error or an
// unreadable update state.
[[nodiscard]] Result<StatusReport> build_status_report(const ServiceOptions& options);

// Time limits of the operations.
inline constexpr std::chrono::seconds k_start_health_timeout{60};
inline constexpr std::chrono::seconds k_stop_exit_timeout{10};
// How long `start` waits for a service on its way out to end: its runtime's shutdown grace
// (10 s), and the end of its tree, with room to spare.
inline constexpr std::chrono::seconds k_stopping_timeout{30};
inline constexpr std::chrono::seconds k_indexer_status_timeout{20};

} // namespace lumetra::service
