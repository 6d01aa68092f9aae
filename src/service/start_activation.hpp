#pragma once
// What a start or restart reads of the activation that the service it launches begins: a
// release staged when the start spawns its service is activated by that service, whose
// validation records the outcome in the update state before the service tells that it serves
// (the verdict that every start waits for, `start_wait` in service_control.cpp); the start
// then says that outcome.

#include "platform/reporter.hpp"
#include "runtime/update_state.hpp"

#include <optional>
#include <string>

namespace lumetra::service {

// The staged release that the service a start launches activates, and what the update state
// held before of the outcomes the validation records: the last failure.
struct StagedActivation {
  runtime::RuntimeRecord release;
  std::optional<runtime::FailedRelease> failure_before;
};

// The pending release while it is staged, read before the service is launched (under the
// control lock, so the activation that follows is that service's); none otherwise, and when
// the state cannot be read.
[[nodiscard]] std::optional<StagedActivation> staged_activation();

// How the activation of a staged release ended, as its validation recorded it: committed
// (the release became the known good one), rolled back (a failure of its activation took the
// place of the one on record before), or never begun (the release is no longer pending, for
// the reason of the last error).
struct ActivationOutcome {
  enum class Kind { Committed, RolledBack, NotBegun };
  Kind kind = Kind::Committed;
  std::string release;               // the staged release's version
  std::optional<std::string> active; // the release active afterwards, when one is
  std::string cause;                 // why it was rolled back or never begun
};

// The outcome of the staged release's activation as the update state records it now; none
// when the state cannot be read or says none of the three.
[[nodiscard]] std::optional<ActivationOutcome> activation_outcome(const StagedActivation& staged);

// The outcome in words, as the command line and the dashboard say it: "Lumetra MCP runtime
// 2.0.0 passed health validation and is active.", "Lumetra MCP runtime 2.0.0 failed validation
// and was rolled back to 1.0.0: <cause>", or the cause of a release never activated. Outside
// text as it stands: the terminal escapes it.
[[nodiscard]] std::string activation_sentence(const ActivationOutcome& outcome);

// Says the outcome: committed on the standard output, the others as a warning on the
// standard error.
void report_activation(const ActivationOutcome& outcome,
                       const platform::terminal::Reporter& output);

} // namespace lumetra::service
