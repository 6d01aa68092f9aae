#pragma once
// `version --json`.

#include "common/error.hpp"

namespace lumetra::launcher {

// Prints the JSON document of `version --json` on standard output.
[[nodiscard]] Status print_version_json();

} // namespace lumetra::launcher
