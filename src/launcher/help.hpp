#pragma once
// The program's own help: a fixed text, not generated from the command tree, without the
// hidden commands.

#include "platform/palette.hpp"

#include <string>

namespace lumetra::launcher {

// The help with the colours of `palette`.
[[nodiscard]] std::string help_text(const platform::terminal::Palette& palette);

// Writes the help to standard output, coloured when `platform::terminal::color_enabled`.
void print_help();

} // namespace lumetra::launcher
