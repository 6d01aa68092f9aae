#pragma once
// What a start or restart reads of the activation that the service it launches begins: a
// release staged when the start spawns its service is activated by that service, whose
// validation records the outcome in the update state. The start waits for that outcome
// (see `start_wait` in service_control.cpp) and says it.

#include "platform/reporter.hpp"
#include "runtime/update_state.hpp"

#include <optional>

namespace lumetra::service {

// The staged release that the service a start launches activates, and what the update state
// held before of the outcomes the validation records: the known good release and the last
// failure.
struct StagedActivation {
  runtime::RuntimeRecord release;
  std::optional<runtime::RuntimeRecord> known_good_before;
  std::optional<runtime::FailedRelease> failure_before;
};

// The pending release while it is staged, read before the service is launched (under the
// control lock, so the activation that follows is that service's); none otherwise, and when
// the state cannot be read.
[[nodiscard]] std::optional<StagedActivation> staged_activation();

// Whether the update state shows a release's activation under way: its validation has not
// yet recorded its commit or its rollback.
[[nodiscard]] bool activation_under_way();

// Whether the validation of the staged release's activation goes on: the state shows it
// restarting or validating, and neither its commit nor its rollback is on record. A start
// whose service did not begin it (another holds the release's activation, or the release is
// not of the channel) finds it still staged, not under way.
[[nodiscard]] bool still_activating(const StagedActivation& staged);

// Says how the activation ended, as its validation recorded it: committed (the release became
// the known good one) on the standard output; rolled back (a failure of its activation took
// the place of the one on record before), with the release rolled back to and the cause, or
// never begun (the release is no longer pending), with the last error, as a warning on the
// standard error. Nothing when the state cannot be read.
void report_activation(const StagedActivation& staged, const platform::terminal::Reporter& output);

} // namespace lumetra::service
