// The process and pseudo-terminal runners that the end-to-end tests rely on.
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path k_sh = "/bin/sh";

// Puts `-c` and the script before any arguments in `options`, so those become the script's $0, $1
// and so on. `options` is taken by value, which leaves the caller's copy unchanged.
RunResult sh(const std::string& script, RunOptions options = {}) {
  options.args.insert(options.args.begin(), {"-c", script});
  return run_process(k_sh, options);
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  const RunResult result = sh("cat; echo oops >&2; exit 3", {.input = "hello\n"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "hello\n");
  EXPECT_EQ(result.err, "oops\n");
}

TEST(RunProcess, PassesArgumentsUnchanged) {
  // The word after the script becomes $0, so `"$@"` holds the last three arguments. printf repeats
  // its format for each of them, and the brackets show that the space, the empty string and the
  // star arrive unsplit and unexpanded.
  const RunResult result =
      run_process(k_sh, {.args = {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "*"}});
  EXPECT_EQ(result.out, "[a b][][*]");
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
  // The loop builds 1,088,890 bytes, far more than a pipe holds by default. `cat` writes while it
  // reads, so a runner that wrote all the input before reading any output would block, with `cat`
  // blocked on its full output pipe.
  std::string input;
  for (int i = 0; i < 100000; ++i) {
    input += "line " + std::to_string(i) + "\n";
  }
  const RunResult result = sh("cat; cat /dev/null >&2", {.input = input});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, input);
}

// Without input, `cat` must see end of file at once; if it waited on an open stream, the `echo`
// would not run.
TEST(RunProcess, NoInputIsAnImmediateEnd) {
  const RunResult result = sh("cat; echo end");
  EXPECT_EQ(result.out, "end\n");
}

TEST(RunProcess, EnvironmentOverridesAndRemovals) {
  ScopedEnv env;
  env.set("LUMETRA_MCP_VERSION", "leaked");
  env.set("NO_COLOR", "1");
  env.set("LUMETRA_TEST_INHERITED", "inherited");
  env.set("PROCESS_TEST_KEPT", "kept");
  env.set("PROCESS_TEST_DROPPED", "dropped");
  // `${NAME-unset}` gives "unset" only when the variable is absent. A variable set to the empty
  // string prints nothing, which is why the expected text ends in `e=` and separates "empty" from
  // "removed".
  const RunResult result =
      sh("echo \"v=${LUMETRA_MCP_VERSION-unset} n=${NO_COLOR-unset} k=$PROCESS_TEST_KEPT "
         "d=${PROCESS_TEST_DROPPED-unset} s=$PROCESS_TEST_SET e=${PROCESS_TEST_EMPTY-unset}\"",
         {.env = {{"PROCESS_TEST_SET", "set"}, {"PROCESS_TEST_EMPTY", ""}},
          .unset = {"PROCESS_TEST_DROPPED"}});
  // The test's own LUMETRA_* and NO_COLOR never reach the child.
  EXPECT_EQ(result.out, "v=unset n=unset k=kept d=unset s=set e=\n");

  // With inherit_env off, the child gets the entries of `.env` but not PROCESS_TEST_KEPT, which is
  // still set in this process.
  const RunResult clean = sh("echo \"k=${PROCESS_TEST_KEPT-unset} s=$PROCESS_TEST_SET\"",
                             {.env = {{"PROCESS_TEST_SET", "set"}}, .inherit_env = false});
  EXPECT_EQ(clean.out, "k=unset s=set\n");
}

TEST(RunProcess, RunsInTheGivenFolder) {
  const TempDir dir("cwd");
  const RunResult result = sh("pwd -P", {.cwd = dir.path()});
  // `pwd -P` prints the path with symbolic links resolved, so the expected path is made canonical
  // too; the temporary folder may lie behind a link.
  EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, KillsTheChildAtTheTimeout) {
  const auto start = std::chrono::steady_clock::now();
  // Room for the shell to print its line first, on a loaded machine too.
  const RunResult result = sh("echo started; exec sleep 30", {.timeout = 2s});
  // The bound lies between the 2 s timeout and the 30 s sleep: it leaves room for a slow machine,
  // yet fails if the runner waited for the sleep to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunProcess, ReportsDeathBySignalAndAMissingProgram) {
  // `$$` is the shell's own pid, so the script ends itself. A death by signal gives exit code -1
  // and no timeout.
  const RunResult killed = sh("kill -TERM $$");
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_FALSE(killed.timed_out);
  // A program that cannot be started is reported as exit code 127, the shell's own code for a
  // command not found, and not as an exception.
  const RunResult missing = run_process("/nonexistent/program", {});
  EXPECT_EQ(missing.exit_code, 127);
}

TEST(RunInPty, GivesATerminalAndDeliversTypedLines) {
  const RunResult result =
      run_in_pty(helper_binary("platform_probe"), {.args = {"--read"}, .input = "first\nsecond\n"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("stdin terminal: yes\nstdout terminal: yes\n"));
  // No echo and no output processing: exactly the bytes the program wrote.
  EXPECT_THAT(result.out, HasSubstr("\nread: first\nread: second\nend of input\n"));
  // A terminal with output processing on would turn each newline into a carriage return and a
  // newline.
  EXPECT_THAT(result.out, Not(HasSubstr("\r")));
}

TEST(RunInPty, EndOfInputAfterAPartialLine) {
  // In a terminal's line mode, an end-of-file character after a partial line only hands over what
  // was typed; one at the start of a line is what ends the input. The probe must report both the
  // unfinished "yes" and the end.
  const RunResult result =
      run_in_pty(helper_binary("platform_probe"), {.args = {"--read"}, .input = "yes"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\nread: yes\nend of input\n"));
}

TEST(RunInPty, NoInputIsAnImmediateEnd) {
  const RunResult result = run_in_pty(helper_binary("platform_probe"), {.args = {"--read"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // This line shows that the probe ran and printed its report, so the missing "read: " below does
  // not come from an empty output.
  EXPECT_THAT(result.out, HasSubstr("\nexecutable: "));
  EXPECT_THAT(result.out, HasSubstr("\nend of input\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("read: ")));
}

TEST(RunInPty, StandardErrorStaysAPipe) {
  const RunResult result = run_in_pty(k_sh, {.args = {"-c", "echo out; echo err >&2; exit 5"}});
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(RunInPty, KillsTheChildAtTheTimeout) {
  const RunResult result = run_in_pty(k_sh, {.args = {"-c", "exec sleep 30"}, .timeout = 300ms});
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(RunWithBrokenStdout, AWriteMeetsSigpipeAtItsDefault) {
  // If the child inherited an ignored SIGPIPE, the write would fail with an error and the shell
  // would go on. Death by the signal shows that the default action is in place.
  EXPECT_EQ(run_with_broken_stdout(k_sh, {.args = {"-c", "echo lost"}}).signal, SIGPIPE);
  // A program that writes nothing does not meet the broken pipe and keeps its own exit code.
  EXPECT_EQ(run_with_broken_stdout(k_sh, {.args = {"-c", "exit 3"}}).exit_code, 3);
}

TEST(SendSignal, ReachesAProcessWithEachSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    BackgroundProcess child(k_sh, {.args = {"-c", "echo ready; exec sleep 30"}});
    // Waiting for the line makes sure that the shell is running its script before the signal is
    // sent. The `exec` keeps the pid, so child.pid() then names the sleeper.
    ASSERT_TRUE(child.wait_for_line("ready", 10s));
    EXPECT_TRUE(send_signal(child.pid(), signal)) << signal;
    // A signal is delivered and the process ends some time after the send returns, hence the
    // polling.
    EXPECT_TRUE(eventually([&] { return all_gone({child.pid()}); }, 10s)) << signal;
  }
}

TEST(BackgroundProcess, WaitsForALineAndTheExitCode) {
  BackgroundProcess child(k_sh, {.args = {"-c", "echo one; echo ready; read x; exit 4"}});
  EXPECT_TRUE(child.wait_for_line("ready", 10s));
  // Standard input is /dev/null, so `read` ends at once.
  EXPECT_EQ(child.wait(10s), 4);
}

TEST(BackgroundProcess, EndOfOutputEndsTheWait) {
  BackgroundProcess child(k_sh, {.args = {"-c", "echo other"}});
  // The child's output ends without the line, which gives false. The exit code can still be
  // collected afterwards.
  EXPECT_FALSE(child.wait_for_line("ready", 10s));
  EXPECT_EQ(child.wait(10s), 0);
}

} // namespace
} // namespace lumetra::test
