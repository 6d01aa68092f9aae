#pragma once

namespace lumetra::platform {

enum class StdStream { Input, Output, Error };

// True when the standard stream is an interactive terminal.
[[nodiscard]] bool is_terminal(StdStream stream);

} // namespace lumetra::platform
