#include "launcher/console.hpp"

#include "platform/std_stream.hpp"

namespace lumetra::launcher {

Console::Console() : m_writer(&platform::write_std_stream) {}

Console::Console(Writer writer) : m_writer(std::move(writer)) {}

bool Console::write(platform::StdStream stream, std::string_view text) noexcept {
  if (text.empty()) {
    return true;
  }
  try {
    return !m_writer(stream, text);
  } catch (...) {
    // Only an injected writer can throw; its text is as lost as a failed write's.
    return false;
  }
}

void Console::out(std::string_view text) noexcept {
  if (!write(platform::StdStream::Output, text)) {
    m_output_failed = true;
  }
}

void Console::err(std::string_view text) noexcept {
  (void)write(platform::StdStream::Error, text);
}

void Console::prompt(std::string_view text) noexcept {
  (void)write(platform::StdStream::Output, text);
}

int Console::exit_code(int code) const noexcept {
  return code == 0 && m_output_failed ? 1 : code;
}

Console& console() {
  static Console the_console;
  return the_console;
}

platform::terminal::Reporter console_reporter() {
  return {.out = [](std::string_view text) { console().out(text); },
          .err = [](std::string_view text) { console().err(text); },
          .palette = platform::terminal::Palette()};
}

} // namespace lumetra::launcher
