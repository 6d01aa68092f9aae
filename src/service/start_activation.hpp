#pragma once
// What a start or restart reads of the activation that the service it launches begins: a
// release staged when the start spawns its service is activated by that service, whose
// validation records the outcome in the update state before the service tells that it serves
// (the verdict that every start waits for, `start_wait` in service_control.cpp); the start
// then says that outcome.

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

// Says how the activation ended, as its validation recorded it: committed (the release became
// the known good one) on the standard output; rolled back (a failure of its activation took
// the place of the one on record before), with the release rolled back to and the cause, or
// never begun (the release is no longer pending), with the last error, as a warning on the
// standard error. Nothing when the state cannot be read.
void report_activation(const StagedActivation& staged, const platform::terminal::Reporter& output);

} // namespace lumetra::service
