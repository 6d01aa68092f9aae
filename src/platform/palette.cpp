/*
 * Decides on colour once, when a palette is constructed, then styles text accordingly.
 */
#include "platform/palette.hpp"

#include "platform/env.hpp"
#include "platform/terminal.hpp"

namespace lumetra::platform::terminal {

bool color_enabled() {
  if (platform::env_is_set("NO_COLOR")) {
    return false;
  }
  return platform::is_color_console(platform::StdStream::Output);
}

Palette::Palette() : m_enabled(color_enabled()) {}

std::string Palette::wrap(int code, std::string_view text) const {
  if (!m_enabled) {
    return std::string(text);
  }
  std::string out = "\x1b[";
  out += std::to_string(code);
  out += 'm';
  out += text;
  // Code 0 clears all styles, so when wrapped texts are nested, the outer style ends with the
  // inner text.
  out += "\x1b[0m";
  return out;
}

} // namespace lumetra::platform::terminal
