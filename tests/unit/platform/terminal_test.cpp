// The terminal and colour decisions as a real child process makes them, with its standard
// streams on pipes, a pseudo-terminal or a file.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;

// Selects how the probe is started: with standard streams on pipes, or in a pseudo-terminal, where
// standard error stays on a pipe unless the probe is told otherwise.
enum class Runner { Pipes, Terminal };

// `color` is the word the probe reports and `red` the exact bytes it prints for a red "x": bare
// when colour is off, wrapped in the escape sequence and its reset when on.
struct ColorCase {
  const char* name;
  Runner runner;
  std::map<std::string, std::string> env;
  const char* color;
  const char* red;
};

class ColorDecision : public TempDirTest {};

TEST_F(ColorDecision, OnExactlyOnATerminalWithoutNoColor) {
  // On a terminal the mere presence of NO_COLOR turns colour off, whatever its value, even "0" or
  // empty. TERM does so with "dumb", while an empty TERM leaves colour on. NO_COLOUR shows that a
  // similar name has no effect.
  const ColorCase cases[] = {
      {"pipes", Runner::Pipes, {}, "off", "x"},
      {"pipes, NO_COLOR empty", Runner::Pipes, {{"NO_COLOR", ""}}, "off", "x"},
      {"terminal", Runner::Terminal, {}, "on", "\x1b[31mx\x1b[0m"},
      {"terminal, NO_COLOR empty", Runner::Terminal, {{"NO_COLOR", ""}}, "off", "x"},
      {"terminal, NO_COLOR 1", Runner::Terminal, {{"NO_COLOR", "1"}}, "off", "x"},
      {"terminal, NO_COLOR 0", Runner::Terminal, {{"NO_COLOR", "0"}}, "off", "x"},
      {"terminal, NO_COLOR not UTF-8", Runner::Terminal, {{"NO_COLOR", "\xFF"}}, "off", "x"},
      {"terminal, TERM dumb", Runner::Terminal, {{"TERM", "dumb"}}, "off", "x"},
      {"terminal, TERM xterm", Runner::Terminal, {{"TERM", "xterm"}}, "on", "\x1b[31mx\x1b[0m"},
      {"terminal, TERM empty", Runner::Terminal, {{"TERM", ""}}, "on", "\x1b[31mx\x1b[0m"},
      {"terminal, other variable",
       Runner::Terminal,
       {{"NO_COLOUR", "1"}},
       "on",
       "\x1b[31mx\x1b[0m"},
  };
  for (const ColorCase& c : cases) {
    // The time limit ends a probe that hangs, so the row fails instead of blocking the run.
    const RunOptions options{.env = c.env, .timeout = std::chrono::seconds(20)};
    const RunResult result = c.runner == Runner::Terminal
                                 ? run_in_pty(helper_binary("platform_probe"), options)
                                 : run_process(helper_binary("platform_probe"), options);
    ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    // The newlines on both sides pin the whole line, so extra text before or after the expected
    // value fails. Without them a plain "x" would also match the start of a longer one.
    EXPECT_THAT(result.out, HasSubstr(std::string("\ncolor: ") + c.color + "\n")) << c.name;
    EXPECT_THAT(result.out, HasSubstr(std::string("\nred: ") + c.red + "\n")) << c.name;
  }
}

TEST_F(ColorDecision, LooksAtStandardOutputOnly) {
  // Standard input and error on the terminal, standard output to a file: no colour.
  const auto report = m_temp.file("report.txt");
  // The probe itself moves its streams: standard error joins the terminal on standard input, and
  // standard output goes to the file. The answers must therefore be read from that file, not from
  // the captured output.
  const RunResult redirected =
      run_in_pty(helper_binary("platform_probe"),
                 {.args = {"--stderr-to-stdin", "--stdout-to", report.string()}});
  ASSERT_EQ(redirected.exit_code, 0) << redirected.err;
  const std::string text = read_text(report);
  EXPECT_THAT(text, HasSubstr("stdin terminal: yes\n"));
  EXPECT_THAT(text, HasSubstr("stdout terminal: no\n"));
  EXPECT_THAT(text, HasSubstr("stderr terminal: yes\n"));
  EXPECT_THAT(text, HasSubstr("color: off\nred: x\n"));

  // Only standard output on the terminal (standard error stays a pipe): colour.
  const RunResult terminal = run_in_pty(helper_binary("platform_probe"), {});
  // The exit code is checked first, so a probe that failed shows its own error text instead of a
  // confusing mismatch.
  ASSERT_EQ(terminal.exit_code, 0) << terminal.err;
  EXPECT_THAT(terminal.out, HasSubstr("stderr terminal: no\n"));
  EXPECT_THAT(terminal.out, HasSubstr("color: on\n"));
}

TEST(IsTerminal, ReportsEachStream) {
  const RunResult pipes = run_process(helper_binary("platform_probe"), {});
  ASSERT_EQ(pipes.exit_code, 0) << pipes.err;
  // One string spans the three lines, which fixes their order as well as their values.
  EXPECT_THAT(pipes.out, HasSubstr("stdin terminal: no\nstdout terminal: no\n"
                                   "stderr terminal: no\n"));
  const RunResult pty = run_in_pty(helper_binary("platform_probe"), {});
  ASSERT_EQ(pty.exit_code, 0) << pty.err;
  EXPECT_THAT(pty.out, HasSubstr("stdin terminal: yes\nstdout terminal: yes\n"
                                 "stderr terminal: no\n"));
}

} // namespace
} // namespace lumetra::test
