#pragma once
// The user's web browser.

#include "common/error.hpp"

#include <string>

namespace lumetra::platform {

// Opens `url` in the user's default browser and returns without waiting for it. Here that is
// `xdg-open <url>` found on PATH, started detached with the URL as its one argument (no shell).
// Errors: the program cannot be found or started.
[[nodiscard]] Status open_in_browser(const std::string& url);

} // namespace lumetra::platform
