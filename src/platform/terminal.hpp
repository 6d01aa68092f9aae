#pragma once

namespace lumetra::platform {

enum class StdStream { Input, Output, Error };

// True when the standard stream is an interactive terminal.
[[nodiscard]] bool is_terminal(StdStream stream);

// True when the standard stream is a terminal that shows colour: an interactive terminal whose
// TERM is not "dumb".
[[nodiscard]] bool is_color_console(StdStream stream);

} // namespace lumetra::platform
