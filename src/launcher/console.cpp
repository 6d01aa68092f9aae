#include "launcher/console.hpp"

#include "common/product.hpp"
#include "platform/std_stream.hpp"

#include <fmt/format.h>

namespace lumetra::launcher {

Console::Console() : m_writer(&platform::write_std_stream) {}

Console::Console(Writer writer) : m_writer(std::move(writer)) {}

std::error_code Console::write(platform::StdStream stream, std::string_view text) noexcept {
  if (text.empty()) {
    return {};
  }
  try {
    return m_writer(stream, text);
  } catch (...) {
    // Only an injected writer can throw; its text is as lost as a failed write's.
    return std::make_error_code(std::errc::io_error);
  }
}

void Console::out(std::string_view text) noexcept {
  const std::error_code failed = write(platform::StdStream::Output, text);
  if (!failed || m_output_failed) {
    return;
  }
  m_output_failed = true;
  // Said once: the rest of the output is as lost, and the exit code says so too.
  try {
    err(fmt::format("{}: failed to write the output: {}\n", product::k_program_name,
                    failed.message()));
  } catch (...) {
    // Out of memory for the line: the exit code still tells.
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
