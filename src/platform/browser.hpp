#pragma once
// The user's web browser.

#include "common/error.hpp"

#include <string>

namespace lumetra::platform {

// Opens `url` in the user's default browser. Here that is `xdg-open <url>` found on PATH, with
// the URL as its one argument (no shell). The call waits a few seconds at most for the opener
// to tell whether it found a browser, and never for the browser: an opener still running
// then is left to run, and neither it nor what it started is stopped when this process ends.
// Errors: the program cannot be found or started, or it ends with a failure (on a headless or
// remote session, "no method available for opening").
[[nodiscard]] Status open_in_browser(const std::string& url);

} // namespace lumetra::platform
