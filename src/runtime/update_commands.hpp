#pragma once
// The `update` commands: one update pass in the foreground, the check without changes, and
// the engine's update state.

#include "common/error.hpp"

namespace lumetra::runtime {

// One update pass (the launcher half, then the engine); exit code 0 or 1.
[[nodiscard]] Result<int> run_update();
// Reports what is available without changing anything, as text or as JSON.
[[nodiscard]] Status update_check(bool json);
// Prints the engine's update state, as text or as JSON; an error when it cannot be read.
[[nodiscard]] Status print_update_status(bool json);

} // namespace lumetra::runtime
