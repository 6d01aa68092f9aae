#pragma once
// How the desktop program's lines show an error: every shown message of the chain, outermost
// first, joined by ": ", with each operating-system message followed by " (os error N)".

#include "common/error.hpp"

#include <string>

namespace lumetra::desktop_lib {

[[nodiscard]] std::string error_text(const Error& error);

} // namespace lumetra::desktop_lib
