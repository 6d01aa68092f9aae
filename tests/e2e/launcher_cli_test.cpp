// The command line through the built binary: for each argument list what appears on standard
// output and standard error, the exit code, and which operation the dispatcher called (the
// operations of later work fail with one line that names them and their arguments).

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumetra::test {
namespace {

// Runs the built binary as a child process and compares its two output streams and exit code with
// expected text. Table functions return CliCase rows, which one parameterised test runs; separate
// tests cover what a table row cannot say, such as output on a pseudo-terminal or the layout of
// the help. The full help text lives in golden files under LUMETRA_GOLDEN_DIR, read through help()
// or golden(), and only golden() can rewrite them.
std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(LUMETRA_GOLDEN_DIR) / name;
}

// The golden file's bytes; with LUMETRA_UPDATE_GOLDEN=1 the file is rewritten from `actual`.
std::string golden(const std::string& name, const std::string& actual) {
  // In update mode the file is written first and read back below, so the comparison in the caller
  // passes whatever the program printed. The temporary stream closes at the end of its statement,
  // which puts the bytes on disk before the file is opened for reading.
  const char* update = std::getenv("LUMETRA_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
  }
  // Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string, so the
  // caller's comparison fails against any real output.
  std::ifstream file(golden_path(name), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Reads help.txt on the first call and keeps it for the life of the process, so the returned
// reference stays valid. A later rewrite by golden() does not change a text already read here.
const std::string& help() {
  static const std::string text = [] {
    std::ifstream file(golden_path("help.txt"), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }();
  return text;
}

// Builds the text of a refused nested command: the message, a blank line, the usage, a blank line
// and the hint. The rows compare it byte for byte, so a change of wording or spacing in the
// program must be repeated here.
std::string usage_error(const std::string& message, const std::string& usage,
                        const std::string& hint) {
  return "lumetra-mcp: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try `" +
         hint + "`.\n";
}

// Rows hold this marker instead of the text, and the test body swaps in help() when it compares.
const std::string k_help_marker = "<help>";
// Ends in a blank and no newline, because the answer is typed on the same line. The quoted name
// must match the repository passed on the command line.
const std::string k_remove_prompt =
    "  Remove repository \"my-repo\"? This cannot be undone. [yes/no] ";
const std::string k_cancelled = "  – Operation cancelled.\n";

// One run of the binary and what it must give. Both streams are compared whole, so an empty `out`
// or `err` means that nothing may be printed there. `input` comes last with a default, so that
// rows without standard input can leave it out.
struct CliCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string out; // k_help_marker stands for the program's help
  std::string err;
  std::optional<std::string> input = std::nullopt;
};

// A help or version word in first place wins over what follows: `--help start --bogus` still exits
// with 0. Letter case matters, so `-V` prints the version while `-v` is refused with the fault on
// standard error and the help on standard output. The version number is written out here and in
// the colour test below, so a new version changes both.
std::vector<CliCase> entry_cases() {
  return {
      {"help", {"help"}, 0, k_help_marker, ""},
      {"dash_h", {"-h"}, 0, k_help_marker, ""},
      {"help_flag_with_more", {"--help", "start", "--bogus"}, 0, k_help_marker, ""},
      {"help_word_with_command", {"help", "repos"}, 0, k_help_marker, ""},
      {"version_flag", {"-V"}, 0, "lumetra-mcp 4.7.0\n", ""},
      {"version_long_with_more", {"--version", "x"}, 0, "lumetra-mcp 4.7.0\n", ""},
      {"version_command", {"version"}, 0, "lumetra-mcp 4.7.0\n", ""},
      {"lower_v_is_a_flag_fault", {"-v"}, 1, k_help_marker, "lumetra-mcp: unknown option `-v`\n\n"},
      {"capital_version_is_a_flag_fault",
       {"--Version"},
       1,
       k_help_marker,
       "lumetra-mcp: unknown option `--Version`\n\n"},
  };
}

// Rows for a mistyped first word. `stup` is one edit from both `stop` and `setup`, and `rstart` is
// one from both `start` and `restart`; the expected winners are `stop` and `start`. A smaller
// distance beats that order: `stats` is two edits from `start` but one from `status`, so `status`
// is offered.
std::vector<CliCase> suggestion_cases() {
  const auto unknown = [](const std::string& word, const std::string& suggestion) {
    std::string err = "lumetra-mcp: unknown command: " + word + "\n";
    if (!suggestion.empty()) {
      err += "Did you mean `lumetra-mcp " + suggestion + "`?\n";
    }
    // The blank line separates the fault from the help and is there with or without a suggestion.
    return err + "\n";
  };
  // The word is made printable for the message, but the distance is taken from what was typed. The
  // byte 0x01 in the last row is shown as the four characters `\x01`, yet counts as one wrong
  // character, which leaves the word one edit from `start`. A byte that is not UTF-8 is shown as
  // the replacement character U+FFFD.
  return {
      {"strat", {"strat"}, 1, k_help_marker, unknown("strat", "start")},
      {"stt_no_suggestion", {"stt"}, 1, k_help_marker, unknown("stt", "")},
      {"restat", {"restat"}, 1, k_help_marker, unknown("restat", "restart")},
      {"statsu", {"statsu"}, 1, k_help_marker, unknown("statsu", "status")},
      {"stup_tie_keeps_stop", {"stup"}, 1, k_help_marker, unknown("stup", "stop")},
      {"rstart_tie_keeps_start", {"rstart"}, 1, k_help_marker, unknown("rstart", "start")},
      {"stats_closer_later_wins", {"stats"}, 1, k_help_marker, unknown("stats", "status")},
      {"capitalised_start", {"Start"}, 1, k_help_marker, unknown("Start", "start")},
      {"upper_case_start", {"START"}, 1, k_help_marker, unknown("START", "")},
      {"empty_word", {""}, 1, k_help_marker, unknown("", "")},
      {"word_then_more", {"strat", "--port", "1"}, 1, k_help_marker, unknown("strat", "start")},
      {"not_utf8_word", {"st\xff"}, 1, k_help_marker, unknown("st\xEF\xBF\xBD", "stop")},
      {"control_byte_measured_as_typed",
       {"star\x01"},
       1,
       k_help_marker,
       unknown("star\\x01", "start")},
  };
}

// Faults in flags given without a command word exit with 1 and print the help, unlike the nested
// commands below, which exit with 2 and print a usage line. A value that starts with a dash is not
// taken as the port, so `--port -1` gives the message without a `got` part. Joined forms such as
// `--port=8080` are not split but refused as unknown options.
std::vector<CliCase> runtime_flag_cases() {
  const auto fault = [](const std::string& message) { return "lumetra-mcp: " + message + "\n\n"; };
  return {
      {"port_out_of_range",
       {"--port", "70000"},
       1,
       k_help_marker,
       fault("`--port` needs a port number, got `70000`")},
      {"negative_port_is_a_flag",
       {"--port", "-1"},
       1,
       k_help_marker,
       fault("`--port` needs a port number")},
      {"port_last", {"-p"}, 1, k_help_marker, fault("`-p` needs a port number")},
      {"empty_port", {"-p", ""}, 1, k_help_marker, fault("`-p` needs a port number, got ``")},
      {"transport_last",
       {"--transport"},
       1,
       k_help_marker,
       fault("`--transport` needs a transport name")},
      {"unknown_flag", {"--http", "--bogus"}, 1, k_help_marker, fault("unknown option `--bogus`")},
      {"joined_port_is_unknown",
       {"--port=8080"},
       1,
       k_help_marker,
       fault("unknown option `--port=8080`")},
      {"joined_short_port_is_unknown",
       {"-p8080"},
       1,
       k_help_marker,
       fault("unknown option `-p8080`")},
      {"not_utf8_flag",
       {"--http", "\xff"},
       1,
       k_help_marker,
       fault("argument `\xEF\xBF\xBD` is not valid UTF-8")},
  };
}

// Rows for arguments after a command word. A refusal exits with 2 and leaves standard output
// empty, while help asked for by the word `help`, as in `repos help`, exits with 0 and prints
// there.
std::vector<CliCase> parse_error_cases() {
  // The expected name depends on the fault: `-y=1` is reported as `-y`, a repeat in `-yy` by the
  // long name `--yes`, and `-y-y` as the whole group. An option placed before the nested command
  // is refused by the parent, so `repos --port 1 list` shows the usage of `repos`, not of `list`.
  // The port is not trimmed: ` 80` is invalid.
  return {
      {"start_help_flag",
       {"start", "--help"},
       2,
       "",
       usage_error("unexpected argument `--help`", "lumetra-mcp start [OPTIONS]",
                   "lumetra-mcp help")},
      {"start_help_word",
       {"start", "help"},
       2,
       "",
       usage_error("unexpected argument `help`", "lumetra-mcp start [OPTIONS]",
                   "lumetra-mcp help")},
      {"port_hex",
       {"start", "--port", "0x1F"},
       2,
       "",
       usage_error(
           "invalid value `0x1F` for `--port <PORT>`: expected a port number from 1 to 65535",
           "lumetra-mcp start [OPTIONS]", "lumetra-mcp help")},
      {"port_blank",
       {"stop", "--port", " 80"},
       2,
       "",
       usage_error(
           "invalid value ` 80` for `--port <PORT>`: expected a port number from 1 to 65535",
           "lumetra-mcp stop [OPTIONS]", "lumetra-mcp help")},
      {"port_65536",
       {"restart", "--port", "65536"},
       2,
       "",
       usage_error(
           "invalid value `65536` for `--port <PORT>`: expected a port number from 1 to 65535",
           "lumetra-mcp restart [OPTIONS]", "lumetra-mcp help")},
      {"port_missing",
       {"status", "--port"},
       2,
       "",
       usage_error("a value is required for `--port <PORT>` but none was supplied",
                   "lumetra-mcp status [OPTIONS]", "lumetra-mcp help")},
      {"port_twice",
       {"start", "--port", "1", "--port", "2"},
       2,
       "",
       usage_error("the argument `--port <PORT>` cannot be used more than once",
                   "lumetra-mcp start [OPTIONS]", "lumetra-mcp help")},
      {"json_twice",
       {"status", "--json", "--json"},
       2,
       "",
       usage_error("the argument `--json` cannot be used more than once",
                   "lumetra-mcp status [OPTIONS]", "lumetra-mcp help")},
      {"flag_with_value",
       {"status", "--json=false"},
       2,
       "",
       usage_error("the flag `--json` takes no value", "lumetra-mcp status [OPTIONS]",
                   "lumetra-mcp help")},
      {"repos_rem",
       {"repos", "rem"},
       2,
       "",
       usage_error("unrecognised command `rem`", "lumetra-mcp repos <COMMAND>",
                   "lumetra-mcp repos help")},
      {"repos_add_without_path",
       {"repos", "add"},
       2,
       "",
       usage_error("the required argument `<PATH>` was not provided",
                   "lumetra-mcp repos add <PATH>", "lumetra-mcp repos help add")},
      {"dashboard_stop_port",
       {"dashboard", "stop", "--port", "8700"},
       2,
       "",
       usage_error("unexpected argument `--port`", "lumetra-mcp dashboard stop",
                   "lumetra-mcp dashboard help stop")},
      {"after_marker_named_in_typed_order",
       {"start", "--", "x", "y"},
       2,
       "",
       usage_error("unexpected argument `x`", "lumetra-mcp start [OPTIONS]", "lumetra-mcp help")},
      {"setup_without_nested_prints_short_help",
       {"setup"},
       2,
       "",
       "IDE MCP config, agent instruction files, and skill directories\n\n"
       "Usage: lumetra-mcp setup <COMMAND>\n\n"
       "Commands:\n"
       "  ides    Detect and configure MCP server entries in IDE config files\n"
       "  rules   Manage the Lumetra-first discovery policy in agent instruction files "
       "(AGENTS.md, CLAUDE.md, etc.)\n"
       "  skills  Manage the lumetra-mcp skill directory in global IDE skill paths\n"
       "  help    Show this help, or the help of the named nested command\n"},
      {"repos_help_word_prints_long_help",
       {"repos", "help"},
       0,
       "Repository CRUD over the Lumetra MCP JSON-RPC bridge\n\n"
       "Usage: lumetra-mcp repos <COMMAND>\n\n"
       "Commands:\n"
       "  list     List registered repositories\n"
       "  add      Register a repository by local path\n"
       "  archive  Stop indexing a repository without unregistering it\n"
       "  restore  Resume indexing an archived repository\n"
       "  remove   Unregister a repository (prompts for confirmation unless --yes)\n"
       "  reindex  Trigger a re-index of a repository\n"
       "  help     Show this help, or the help of the named nested command\n",
       ""},
      {"unknown_flag_before_a_missing_positional",
       {"repos", "add", "--foo"},
       2,
       "",
       usage_error("unexpected argument `--foo`", "lumetra-mcp repos add <PATH>",
                   "lumetra-mcp repos help add")},
      {"short_flag_with_value_names_the_flag",
       {"repos", "remove", "x", "-y=1"},
       2,
       "",
       usage_error("the flag `-y` takes no value", "lumetra-mcp repos remove [OPTIONS] <REPO_ID>",
                   "lumetra-mcp repos help remove")},
      {"short_flag_twice_in_one_group",
       {"repos", "remove", "x", "-yy"},
       2,
       "",
       usage_error("the argument `--yes` cannot be used more than once",
                   "lumetra-mcp repos remove [OPTIONS] <REPO_ID>",
                   "lumetra-mcp repos help remove")},
      {"dash_inside_a_short_group_names_the_group",
       {"repos", "remove", "x", "-y-y"},
       2,
       "",
       usage_error("unexpected argument `-y-y`", "lumetra-mcp repos remove [OPTIONS] <REPO_ID>",
                   "lumetra-mcp repos help remove")},
      {"option_refused_by_the_parent_shows_the_parent_usage",
       {"repos", "--port", "1", "list"},
       2,
       "",
       usage_error("unexpected argument `--port`", "lumetra-mcp repos <COMMAND>",
                   "lumetra-mcp repos help")},
      {"typed_control_characters_are_escaped",
       {"repos", "\x1b[2J"},
       2,
       "",
       usage_error("unrecognised command `\\x1b[2J`", "lumetra-mcp repos <COMMAND>",
                   "lumetra-mcp repos help")},
      {"help_of_the_help_word",
       {"repos", "help", "help"},
       0,
       "Show this help, or the help of the named nested command\n\n"
       "Usage: lumetra-mcp repos help [COMMAND]...\n",
       ""},
      {"not_utf8_argument",
       {"repos", "add", "a\xff"},
       2,
       "",
       usage_error("argument `a\xEF\xBF\xBD` is not valid UTF-8", "lumetra-mcp repos add <PATH>",
                   "lumetra-mcp repos help add")},
  };
}

// `setup`, `autostart`, `enable`, `disable`, `version --json`, `install` and `update` change
// or read the user's files, the service and the network: setup_autostart_cli_test.cpp,
// install_cli_test.cpp and update_cli_test.cpp run them with a private home.
std::vector<CliCase> dispatch_cases() {
  // The notice goes to standard error, yet the exit code is 0.
  return {
      {"upgrade",
       {"upgrade"},
       0,
       "",
       "lumetra-mcp: self-upgrade is not supported on Linux yet — download the latest from "
       "https://lumetra.dev/download\n"},
  };
}

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name;
}

class CliCaseTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliCaseTest, PrintsAndExitsAsSpecified) {
  const CliCase& c = GetParam();
  const RunResult result = run_lumetra({.args = c.args, .input = c.input});
  // Stops here on a timeout, since the exit code and output of an unfinished run would only add
  // misleading failures.
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_EQ(result.err, c.err);
  if (c.out == k_help_marker) {
    EXPECT_EQ(result.out, help());
  } else {
    EXPECT_EQ(result.out, c.out);
  }
}

// GoogleTest puts this name into the test's full name, as in
// `Entry/CliCaseTest.PrintsAndExitsAsSpecified/dash_h`. Row names must therefore be unique within
// their table and use only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<CliCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Entry, CliCaseTest, ::testing::ValuesIn(entry_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Suggestions, CliCaseTest, ::testing::ValuesIn(suggestion_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(RuntimeFlags, CliCaseTest, ::testing::ValuesIn(runtime_flag_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(ParseErrors, CliCaseTest, ::testing::ValuesIn(parse_error_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Dispatch, CliCaseTest, ::testing::ValuesIn(dispatch_cases()), case_name);

// The same kind of help text changes stream and exit code with the way it is reached: asked for,
// it is a result; printed because a nested command was left out, it is an error.
TEST(CliGeneratedHelp, HelpWordPrintsOnStandardOutputAndRequiredNestedPrintsOnStandardError) {
  const RunResult help_word = run_lumetra({.args = {"repos", "help", "remove"}});
  EXPECT_EQ(help_word.exit_code, 0);
  EXPECT_EQ(help_word.err, "");
  EXPECT_EQ(help_word.out, "Unregister a repository (prompts for confirmation unless --yes)\n\n"
                           "Usage: lumetra-mcp repos remove [OPTIONS] <REPO_ID>\n\n"
                           "Arguments:\n  <REPO_ID>\n\n"
                           "Options:\n  -y, --yes\n");

  const RunResult update = run_lumetra({.args = {"update", "help"}});
  EXPECT_EQ(update.exit_code, 0);
  // Checks one fragment of the long help; the leading blank line shows that it opens a paragraph
  // of its own.
  EXPECT_NE(update.out.find("\n\nOne command because the split was ours"), std::string::npos);

  for (const char* word : {"repos", "autostart", "setup"}) {
    const RunResult missing = run_lumetra({.args = {word}});
    EXPECT_EQ(missing.exit_code, 2) << word;
    EXPECT_EQ(missing.out, "") << word;
    EXPECT_NE(missing.err.find(std::string("Usage: lumetra-mcp ") + word + " <COMMAND>"),
              std::string::npos)
        << missing.err;
  }
}

TEST(CliHelp, MatchesTheGoldenFileWithColourOff) {
  const RunResult result = run_lumetra({.args = {"--help"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, golden("help.txt", result.out));
  // Does not depend on the golden file, so colour codes are caught even in a run that has just
  // rewritten it.
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST(CliHelp, MatchesTheGoldenFileWithColourOnATerminal) {
  const RunResult result = run_in_pty(lumetra_binary(), {.args = {"help"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, golden("help_color.txt", result.out));
  // Pins the coloured title line apart from the golden file, so rewriting that file cannot hide a
  // lost or changed colour.
  EXPECT_NE(result.out.find("\x1b[1m\x1b[36m✦  Lumetra MCP\x1b[0m\x1b[0m  \x1b[2mv4.7.0\x1b[0m\n"),
            std::string::npos);
}

// Runs on a terminal like the test above, so a match with the plain help shows that the variable
// turns the colour off.
TEST(CliHelp, NoColourOnATerminalWhenNoColorIsSet) {
  const RunResult result =
      run_in_pty(lumetra_binary(), {.args = {"help"}, .env = {{"NO_COLOR", ""}}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, help());
}

// A terminal that says it cannot show colour gets none, in the help and in the status panel.
TEST(CliHelp, NoColourOnADumbTerminal) {
  // `status` looks at an install, so the home, data and install folders all point into a temporary
  // folder and the user's own install stays out of the result.
  const TempDir home;
  const std::map<std::string, std::string> env{
      {"TERM", "dumb"},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"LUMETRA_MCP_INSTALL_DIR", (home.path() / "install").string()},
      {"LUMETRA_PORT", "1"}};
  const RunResult help_run = run_in_pty(lumetra_binary(), {.args = {"help"}, .env = env});
  EXPECT_EQ(help_run.exit_code, 0);
  EXPECT_EQ(help_run.out, help());
  const RunResult status = run_in_pty(lumetra_binary(), {.args = {"status"}, .env = env});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::HasSubstr("stopped"));
  // Looks for the escape byte itself, which catches any escape sequence and not just colours.
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
}

TEST(CliHelp, EveryCommandColumnIs28Wide) {
  std::istringstream lines(help());
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    // Command rows are the lines indented by two blanks, except those that begin with the program
    // name or with `Local`.
    if (!line.starts_with("  ") || line.starts_with("  lumetra-mcp") ||
        line.starts_with("  Local")) {
      continue;
    }
    // Two blanks, 28 columns of command text, then the description.
    const std::string column = line.substr(2);
    // Counts characters, not bytes: a UTF-8 continuation byte has the top bits 10 and adds
    // nothing, so a three-byte dash counts as one. The loop ends with `i` just past the first byte
    // of the 28th character.
    std::size_t code_points = 0;
    std::size_t i = 0;
    for (; i < column.size() && code_points < 28; ++i) {
      code_points += (static_cast<unsigned char>(column[i]) & 0xC0U) != 0x80U ? 1U : 0U;
    }
    // For plain ASCII `i` is 28, so the 28th character must be a blank and the description must
    // start right after it. A command text may thus fill at most 27 columns.
    EXPECT_EQ(column[i - 1], ' ') << line;
    EXPECT_NE(column[i], ' ') << line;
    ++rows;
  }
  // Fails if the filter above stops matching rows, and has to change when a command row is added
  // to the help or removed.
  EXPECT_EQ(rows, 30);
}

TEST(CliBareInvocation, OnATerminalShowsTheStatusAndOffersToStart) {
  const TempDir home;
  RunOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                 {"LUMETRA_MCP_INSTALL_DIR", (home.path() / "install").string()},
                 {"LUMETRA_PORT", "1"}};
  // Declines the offer, so the test leaves no service running.
  options.input = "n\n";
  const RunResult result = run_in_pty(lumetra_binary(), options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("stopped"));
  EXPECT_THAT(result.out, ::testing::HasSubstr("Start it now?"));
}

// The table row for `upgrade` runs without a terminal; this one shows that the notice stays the
// same on a terminal, without colour and still on standard error.
TEST(CliUpgrade, NoticeNamesThePlatformAndTheDownloadPage) {
  const RunResult result = run_in_pty(lumetra_binary(), {.args = {"upgrade"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lumetra-mcp: self-upgrade is not supported on Linux yet — download the latest "
            "from https://lumetra.dev/download\n");
}

// The prompt asks for yes or no, and a bare `y` does not count as yes: the removal is cancelled,
// with exit code 0.
TEST(CliConfirmation, CancelIsDimOnATerminal) {
  const RunResult result =
      run_in_pty(lumetra_binary(), {.args = {"repos", "remove", "my-repo"}, .input = "y\n"});
  EXPECT_EQ(result.exit_code, 0);
  // The typed answer and its newline are not part of the captured output, so the cancel line
  // follows the prompt directly. Only the dash is dimmed; the words after it are plain.
  EXPECT_EQ(result.out, k_remove_prompt + "  \x1b[2m–\x1b[0m Operation cancelled.\n");
}

} // namespace
} // namespace lumetra::test
