#pragma once
// A program run interactively at a pseudo-terminal, as a user runs a shell at a terminal: it
// leads a session of its own with the terminal as its controlling one, the terminal has the
// usual line discipline (echo, ^C, ^Z and ^\ as signals to its foreground group), and what is
// typed reaches it while it runs.

#include "support/process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::test {

class TerminalSession {
public:
  // Throws std::runtime_error when the terminal or the program cannot be had.
  TerminalSession(const std::filesystem::path& program, const RunOptions& options);
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession(); // kills the program's group when it still runs

  [[nodiscard]] int pid() const;
  // Types `keys` at the terminal.
  void type(std::string_view keys);
  // Waits until the output after the last text found holds `text`, and moves past it; false
  // at the timeout or once the terminal has closed.
  [[nodiscard]] bool wait_for(std::string_view text, std::chrono::milliseconds timeout);
  // Everything the terminal has shown so far.
  [[nodiscard]] const std::string& output() const { return m_output; }
  // The terminal's foreground process group; none when it cannot be read.
  [[nodiscard]] std::optional<int> foreground_group() const;

private:
  // Reads what is there within `timeout`; false once the terminal has closed.
  bool read_some(std::chrono::milliseconds timeout);

  std::unique_ptr<platform::Child> m_child;
  int m_master = -1;
  std::string m_output;
  std::size_t m_seen = 0;
};

// The state letter of process `pid` in /proc/<pid>/stat ('R', 'S', 'T' for stopped, 'Z', ...);
// none when there is no such process.
[[nodiscard]] std::optional<char> process_state(int pid);

} // namespace lumetra::test
