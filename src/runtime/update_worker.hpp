#pragma once
// Keeping a running `serve` process on the newest trusted runtime release: the update check
// (one pass: resolve, compare, download and stage, and in HTTP mode hand the release to the
// supervisor for a restart), the recording of a failed check in the update state, and the
// worker thread's body that runs the check once the runtime first proved healthy and then
// after every pause.
//
// Lock order: the check lock, then the version's placement lock (only tried), then the
// update-state lock, taken by each of the check's transactions for its read and write alone,
// never across the resolution or the download; the activation lock is only tried inside a
// transaction. The shared artifact's mutex is held only to replace the value, after the
// staging transaction, and the restart is requested after that.

#include "common/error.hpp"
#include "common/number.hpp"
#include "platform/reporter.hpp"
#include "runtime/runtime_artifact.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/update_state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumetra::runtime {

// How one update check ended.
enum class CheckOutcome {
  Skipped,              // another holder had the update-state lock: nothing was done
  HeldBack,             // the newest release failed before and the retry rule holds it back
  UpToDate,             // the newest release is the active one
  AlreadyStaged,        // the newest release was staged before; no restart is asked for
  ActivationInProgress, // a staged release is being activated: nothing was done
  Staged,               // the newest release was downloaded and staged for the next start
  Restarting,           // staged, handed to the supervisor and a restart was asked for
};

// Asks the supervisor to restart onto the shared artifact; false when it is gone.
using RestartRequest = std::function<bool()>;

struct UpdateCheck {
  SharedArtifact& shared;
  RestartRequest request_restart;
  bool restart_now = false;            // HTTP mode: restart onto a new release at once
  platform::terminal::Reporter report; // the check's notices for people, on `err`
  std::stop_token stop;                // cancels the fetches and the download
};

// One update check. A busy check lock (another check runs) or update-state lock ends it at
// once with `Skipped`, and a pending release whose activation lock is held (its activation is
// live, in this process or another) with `ActivationInProgress`; both change nothing, so that
// the release being validated is the one committed or rolled back. A pending release counts
// as staged only while its cached copy verifies; otherwise it is fetched again. A check that
// fails puts back the phase it found, with the error as the last error. Errors carry their
// failure class (see classified.hpp).
[[nodiscard]] Result<CheckOutcome> check_for_runtime_update(const UpdateCheck& check);

// Books a failed check in the update state: phase failed (update_required for an
// incompatible failure), the error as `last_error`, and for every class but transient a
// `last_failure` against the latest version seen. Never fails and never waits: a busy lock,
// an unreadable state or no state file leave no trace.
void record_update_error(const Error& error);

// Whether the automatic retry rule holds `release` back after `failure`: only a failure of
// the same version and sequence can; integrity always does; activation does after 3
// attempts or when it was recorded by `this_run` (this process after its first check);
// transient and incompatible never do.
[[nodiscard]] bool held_back_by_failure(const FailedRelease& failure,
                                        const RuntimeArtifact& release, std::string_view this_run);

// The id of this process's checking run, random and made once when its first update check
// got past resolving a release; none before. A failure recorded then carries it
// (`FailedRelease::recorded_run`), so that the retry rule tells this run's failures from
// those of earlier processes and of this one's start-up without comparing clock times.
[[nodiscard]] std::optional<std::string> checking_run();

// False when VERSION pins anything but exactly "latest", or AUTO_UPDATE is exactly "0".
[[nodiscard]] bool auto_update_enabled();

// Bounds of the pause between checks, in seconds; a setting outside them is brought inside.
inline constexpr std::uint64_t k_min_update_interval = 1;
inline constexpr std::uint64_t k_max_update_interval = 366ULL * 24 * 3600;

// UPDATE_INTERVAL_SECONDS when it is a strict unsigned decimal (clamped to the bounds above),
// else 3600 to 3900 seconds, derived from the product data directory so that installations
// do not all check at the same moment.
[[nodiscard]] std::uint64_t update_interval();

// What the worker thread is handed.
struct WorkerLink {
  // Blocks until the runtime first proved healthy (true), or the signal went away or a stop
  // was requested (false).
  std::function<bool(std::stop_token)> wait_ready;
  RestartRequest request_restart;
  std::shared_ptr<SharedArtifact> shared;
  bool restart_now = false;
  platform::terminal::Reporter report; // the checks' notices for people, on `err`
};

// The worker thread's body: waits for the ready signal, then runs a check, reports and
// records its failure, and sleeps `update_interval`, until `stop` is requested. A stop
// cancels a transfer in progress and ends the thread within about a second.
void run_update_worker(const WorkerLink& link, const std::stop_token& stop);

} // namespace lumetra::runtime
