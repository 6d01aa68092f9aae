#pragma once
// The `update` commands: one update pass in the foreground, the check without changes, and
// the engine's update state. None takes the update-state lock itself; only the update
// check that `update` runs does (without waiting). Each writes its results to `output.out`
// and the notices of the check and download to `output.err`.

#include "common/error.hpp"
#include "platform/reporter.hpp"

#include <optional>
#include <string>

namespace lumetra::launcher {

// What the manifest offers against the active release. Read-only: no lock, no save.
struct EngineUpdateCheck {
  std::string latest;
  std::optional<std::string> current; // the active release's version
  bool update_available = false;      // no active release, or another version as text
  bool restart_safe = false;
  bool database_rollback_safe = false;
};
[[nodiscard]] Result<EngineUpdateCheck> check_engine_update();

// One update pass (the launcher half, then the engine); exit code 0 or 1.
[[nodiscard]] int run_update_pass(const platform::terminal::Reporter& output);
// Reports what is available without changing anything, as text or as JSON; check failures
// are part of the report, so only a document that cannot be written is an error.
[[nodiscard]] Status update_check(bool json, const platform::terminal::Reporter& output);
// Prints the engine's update state, as text or as JSON; an error when it cannot be read.
[[nodiscard]] Status print_update_status(bool json, const platform::terminal::Reporter& output);

} // namespace lumetra::launcher
