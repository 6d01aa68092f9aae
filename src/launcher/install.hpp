#pragma once
// The first-run install wizard, which the dispatcher hands the `install` command to.

#include "common/error.hpp"

namespace lumetra::launcher {

// The first-run wizard; with `quiet` it only starts the service.
[[nodiscard]] Result<int> dispatch_install(bool quiet);

} // namespace lumetra::launcher
