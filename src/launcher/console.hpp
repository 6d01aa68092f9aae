#pragma once
// The one way the program writes to the terminal. Nothing it writes may end it: a closed,
// full or broken stream makes a write fail, and the failure is judged by what was written.
// - `out`: the main output of a command (help, `version`, JSON documents, reports). A failed
//   write is remembered, and a command that would have ended with 0 ends with 1 instead; the
//   first one is said on standard error, with the system's reason.
// - `err`: notices and error lines on standard error. A failed write is dropped: there is
//   nowhere left to report it.
// - `prompt`: a question on standard output. A failed write is ignored; the answer is read
//   all the same.

#include "platform/reporter.hpp"
#include "platform/terminal.hpp"

#include <functional>
#include <string_view>
#include <system_error>

namespace lumetra::launcher {

class Console {
public:
  // Writes all of the bytes to one stream; an empty code on success.
  using Writer = std::function<std::error_code(platform::StdStream, std::string_view)>;

  // A console over the process's standard streams.
  Console();
  // A console over `writer`, for tests.
  explicit Console(Writer writer);

  void out(std::string_view text) noexcept;
  void err(std::string_view text) noexcept;
  void prompt(std::string_view text) noexcept;

  // True once a write of main output has failed.
  [[nodiscard]] bool output_failed() const noexcept { return m_output_failed; }
  // The exit code of a command that returned `code`: 1 instead of 0 when main output was
  // lost, else `code` unchanged.
  [[nodiscard]] int exit_code(int code) const noexcept;

private:
  [[nodiscard]] std::error_code write(platform::StdStream stream, std::string_view text) noexcept;

  Writer m_writer;
  bool m_output_failed = false;
};

// The console of this process.
[[nodiscard]] Console& console();

// Where the operations of a command print: `out` and `err` of the console, coloured as the
// terminal decides.
[[nodiscard]] platform::terminal::Reporter console_reporter();

} // namespace lumetra::launcher
