// A closed, full or broken standard stream never ends the program by a signal: a lost error
// line is dropped, lost main output (help, version, generated help, a command's report) turns
// success into exit code 1, and every other exit code stays what it was.

#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

struct StreamCase {
  std::string name;
  std::vector<std::string> args;
  std::string redirect; // shell redirections of the program's streams
  int exit_code;
  std::optional<std::string> input = std::nullopt;
};

// Runs lumetra-mcp through the shell so that its streams can be closed or sent to
// /dev/full; `exec` makes the shell's exit status the program's own.
RunResult run_redirected(const StreamCase& c) {
  std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + c.redirect,
                                lumetra_binary().string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  return run_process("/bin/sh", {.args = args, .input = c.input});
}

std::vector<StreamCase> stream_cases() {
  return {
      {"unknown_word_with_stderr_closed", {"strat"}, "2>&-", 1},
      {"unknown_word_with_stderr_full", {"strat"}, "2>/dev/full", 1},
      {"flag_fault_with_stderr_full", {"--foo"}, "2>/dev/full", 1},
      {"flag_fault_with_both_closed", {"--foo"}, ">&- 2>&-", 1},
      {"upgrade_notice_with_stderr_closed", {"upgrade"}, "2>&-", 0},
      {"error_result_with_stderr_closed", {"setup", "rules", "enable", "no-such-agent"}, "2>&-", 1},
      {"usage_error_with_stderr_full", {"start", "--bogus"}, "2>/dev/full", 2},
      {"short_help_with_stderr_closed", {"repos"}, "2>&-", 2},
      {"help_to_full", {"--help"}, ">/dev/full", 1},
      {"help_word_with_stdout_closed", {"help"}, ">&-", 1},
      {"version_flag_with_stdout_closed", {"--version"}, ">&-", 1},
      {"version_command_to_full", {"version"}, ">/dev/full", 1},
      {"generated_help_to_full", {"repos", "help"}, ">/dev/full", 1},
      {"help_with_stderr_closed_still_succeeds", {"--help"}, "2>&-", 0},
      {"version_with_stderr_full_still_succeeds", {"-V"}, "2>/dev/full", 0},
      {"cancel_notice_lost", {"repos", "remove", "my-repo"}, ">/dev/full", 1, "no\n"},
      {"closed_input_reads_as_end_of_input", {"repos", "remove", "my-repo"}, "<&-", 0},
      {"lost_prompt_still_reads_the_answer",
       {"repos", "remove", "my-repo"},
       ">/dev/full 2>&-",
       1,
       "yes\n"},
  };
}

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamCaseTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamCaseTest, EndsWithItsExitCodeAndNoSignal) {
  const StreamCase& c = GetParam();
  const RunResult result = run_redirected(c);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
}

std::string case_name(const ::testing::TestParamInfo<StreamCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ClosedAndFullStreams, StreamCaseTest, ::testing::ValuesIn(stream_cases()),
                         case_name);

TEST(StreamFailure, AnErrorLineStillReachesAnOpenStreamWhenOutputIsLost) {
  const RunResult result = run_redirected({"unknown", {"strat"}, ">&-", 1});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "lumetra-mcp: unknown command: strat\nDid you mean `lumetra-mcp start`?\n\n"
                        "lumetra-mcp: failed to write the output: Bad file descriptor\n");
}

// Output that cannot be written is said once on standard error, which still works.
TEST(StreamFailure, LostOutputIsSaidOnStandardError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"version", "--json"}}) {
    const RunResult result = run_redirected({"full", args, ">/dev/full", 1});
    EXPECT_EQ(result.exit_code, 1) << args[0];
    EXPECT_EQ(result.err, "lumetra-mcp: failed to write the output: No space left on device\n")
        << args[0];
  }
}

// With a standard stream closed at start, the next file the program opens would get that
// stream's number, and every line meant for the stream would be written into the file.
class ClosedStreamFilesTest : public PrivateInstallTest {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }
};

TEST_F(ClosedStreamFilesTest, NoLineMeantForAClosedStreamLandsInAFile) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes);
  const std::filesystem::path data = m_install.data_home();
  // The install folder stays the default one below the data folder, which is searched below.
  Env env = release_env();
  env.erase("LUMETRA_MCP_INSTALL_DIR");
  for (const std::string redirect : {"2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    std::filesystem::remove_all(data);
    const RunResult result = run_process(
        "/bin/sh",
        {.args = {"-c", "exec \"$0\" install-base " + redirect, lumetra_binary().string()},
         .env = env});
    EXPECT_EQ(result.signal, 0) << redirect;
    EXPECT_EQ(result.exit_code, 0) << redirect << ": " << result.err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      std::ifstream file(entry.path(), std::ios::binary);
      std::stringstream content;
      content << file.rdbuf();
      EXPECT_EQ(content.str().find("Lumetra MCP runtime"), std::string::npos)
          << redirect << ": " << entry.path();
      EXPECT_EQ(content.str().find("lumetra-mcp:"), std::string::npos)
          << redirect << ": " << entry.path();
    }
    EXPECT_EQ(read_text(data / "lumetra-mcp" / "runtime" / "1.0.0" / "lumetra_mcp"), bytes)
        << redirect;
  }
}

TEST(StreamFailure, ABrokenPipeIsLostOutputNotASignal) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"version"}, {"repos", "help"}}) {
    // SIGPIPE is at its default action in the program.
    const RunResult result = run_with_broken_stdout(lumetra_binary(), {.args = words});
    ASSERT_EQ(result.signal, 0) << words.front() << ": ended by signal " << result.signal;
    EXPECT_EQ(result.exit_code, 1) << words.front();
  }
}

} // namespace
} // namespace lumetra::test
