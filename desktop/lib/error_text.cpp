// The desktop program's form of an error.

#include "error_text.hpp"

#include <fmt/format.h>

namespace lumetra::desktop_lib {

// Skips frames with an empty message, along with their OS number, and adds the separator only once
// text exists, so none leads or doubles.
std::string error_text(const Error& error) {
  std::string text;
  for (const Error::Frame& frame : error.frames()) {
    if (frame.message.empty()) {
      continue;
    }
    if (!text.empty()) {
      text += ": ";
    }
    text += frame.message;
    if (frame.os) {
      text += fmt::format(" (os error {})", frame.os.value());
    }
  }
  return text;
}

} // namespace lumetra::desktop_lib
