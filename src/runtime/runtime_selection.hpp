#pragma once
// Which runtime release a start runs, and where its executable is placed.

#include "common/error.hpp"

#include <filesystem>

namespace lumetra::launcher {

// Resolves the newest release afresh, downloads it again and rewrites the placed executable;
// the path of the placed executable. What `install-base` runs.
[[nodiscard]] Result<std::filesystem::path> ensure_base();

} // namespace lumetra::launcher
