// The `repos` commands through the built binary against a fake runtime on LUMETRA_PORT: what
// each prints and exits with, the typed confirmation of `repos remove`, and an unreachable
// runtime.
#include "support/fake_mcp_server.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ends in a space with no line break, so in captured output the next message follows on the same
// line; the typed answer itself is not part of the expected text.
const std::string k_remove_prompt =
    "  Remove repository \"my-repo\"? This cannot be undone. [yes/no] ";
// Declining counts as a normal outcome: the cases expect this on standard output with exit code 0.
const std::string k_cancelled = "  – Operation cancelled.\n";
const std::string k_removing = "  … Removal of my-repo is continuing in the background.\n"
                               "  It stays listed as removing until its data is gone; check with "
                               "`repos list`.\n";

// The cases use designated initializers, which must follow the order of these fields. An `out` or
// `err` left out stays empty, and since both are compared exactly, the case then demands that the
// stream is silent.
struct ReposCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
  std::optional<std::string> input; // standard input; none gives an empty one
  bool removes = false;             // the registry's my-repo ends up removing
};

// The answers set the confirmation rule: surrounding blanks and letter case are ignored, but the
// whole word is needed. So "  Yes \n" removes the repository, while "y\n", an empty line and end
// of input all cancel. Ids, by contrast, are case-sensitive: `Other` is not found although `other`
// exists.
std::vector<ReposCase> repos_cases() {
  // Has no `-y`, so each case using it goes through the prompt.
  const std::vector<std::string> remove{"repos", "remove", "my-repo"};
  return {
      {.name = "list",
       .args = {"repos", "list"},
       .exit_code = 0,
       .out = "  Repositories (2):\n    my-repo  active  12 chunks  /src/my-repo\n"
              "    other  active  0 chunks  /src/other\n"},
      {.name = "archive",
       .args = {"repos", "archive", "other"},
       .exit_code = 0,
       .out = "  ✔ Repository archived: other\n"},
      {.name = "archive_unknown",
       .args = {"repos", "archive", "Other"},
       .exit_code = 1,
       .err = "lumetra-mcp: Repository not found: Other\n"},
      {.name = "restore",
       .args = {"repos", "restore", "other"},
       .exit_code = 0,
       .out = "  ✔ Repository restored: other. Indexing will resume in the background.\n"},
      {.name = "restore_unknown",
       .args = {"repos", "restore", "nope"},
       .exit_code = 1,
       .err = "lumetra-mcp: unknown repository nope\n"},
      {.name = "reindex",
       .args = {"repos", "reindex", "other"},
       .exit_code = 0,
       .out = "  ✔ Re-index started for: other\n"},
      {.name = "add_missing",
       .args = {"repos", "add", "./no such dir"},
       .exit_code = 1,
       .err = "lumetra-mcp: Path does not exist: ./no such dir\n"},
      {.name = "remove_yes",
       .args = {"repos", "remove", "-y", "my-repo"},
       .exit_code = 0,
       .out = k_removing,
       .removes = true},
      {.name = "remove_yes_after_id",
       .args = {"repos", "remove", "my-repo", "-y"},
       .exit_code = 0,
       .out = k_removing,
       .removes = true},
      {.name = "remove_answer_yes",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_removing,
       .input = "yes\n",
       .removes = true},
      {.name = "remove_answer_YES",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_removing,
       .input = "YES\n",
       .removes = true},
      {.name = "remove_answer_padded_yes",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_removing,
       .input = "  Yes \n",
       .removes = true},
      {.name = "remove_answer_y",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_cancelled,
       .input = "y\n"},
      {.name = "remove_answer_Y",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_cancelled,
       .input = "Y\n"},
      {.name = "remove_answer_no",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_cancelled,
       .input = "no\n"},
      {.name = "remove_empty_line",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_cancelled,
       .input = "\n"},
      {.name = "remove_end_of_input",
       .args = remove,
       .exit_code = 0,
       .out = k_remove_prompt + k_cancelled,
       .input = ""},
  };
}

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const ReposCase& c, std::ostream* os) {
  *os << c.name;
}

class ReposCliTest : public ::testing::TestWithParam<ReposCase> {
protected:
  void SetUp() override {
    // Goes in first because the test body reads this repository back as `repos()[0]`. The `list`
    // case depends on the order and the counts too: 12 chunks here, and 0 for `other`, which is
    // given none.
    m_registry.add("my-repo", "/src/my-repo", 12);
    m_registry.add("other", "/src/other");
    m_server.set_tool_handler([this](const std::string& tool, const json& arguments) {
      return m_registry.handle(tool, arguments);
    });
  }
  // Declared before the server and so destroyed after it: the handler reaches the registry through
  // `this` for as long as the server lives.
  FakeRepoRegistry m_registry;
  FakeMcpServer m_server;
};

TEST_P(ReposCliTest, PrintsAndExitsAsSpecified) {
  const ReposCase& c = GetParam();
  const RunResult result = run_lumetra({.args = c.args,
                                        .env = {{"LUMETRA_PORT", std::to_string(m_server.port())}},
                                        .input = c.input});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  // Checked in every case, so a cancelled or unrelated command must also leave my-repo alone:
  // after "y\n" the state is not "removing", and false equals `removes`.
  EXPECT_EQ(m_registry.repos()[0]["st"] == "removing", c.removes);
}

// GoogleTest needs these names unique and free of spaces and dashes, hence the underscores in the
// case names.
INSTANTIATE_TEST_SUITE_P(Repos, ReposCliTest, ::testing::ValuesIn(repos_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ReposCli, AddsTheCurrentFolderUnderItsName) {
  TempDir temp;
  // Only the parent of the `.keep` path is used; its last part, `my-project`, is the name the
  // command must derive from ".".
  const auto project = temp.file("my-project/.keep").parent_path();
  std::filesystem::create_directories(project);
  FakeRepoRegistry registry;
  FakeMcpServer server;
  server.set_tool_handler([&](const std::string& tool, const json& arguments) {
    return registry.handle(tool, arguments);
  });
  const RunResult result = run_lumetra({.args = {"repos", "add", "."},
                                        .env = {{"LUMETRA_PORT", std::to_string(server.port())}},
                                        .cwd = project});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "  ✔ Registered repository: my-project\n"
                        "  Indexing is running in the background. Use lumetra-mcp repos list to "
                        "track progress.\n");
  // Stops here on an empty registry, since the next line indexes its first entry.
  ASSERT_EQ(registry.repos().size(), 1U);
  // The runtime must receive the resolved absolute folder, not the "." that was typed. `canonical`
  // also resolves links, which a temporary folder's path may contain.
  EXPECT_EQ(registry.repos()[0]["root"], std::filesystem::canonical(project).string());
}

// An answer that is no line a person typed is refused at once, before memory grows with it.
TEST(ReposCli, RefusesAConfirmationPastTheBound) {
  FakeMcpServer server;
  const std::string port = std::to_string(server.port());
  // The first input never ends and holds no line break; the second is a finished line of 1,048,576
  // letters, far above the 1024 bytes allowed. With an empty redirect the program reads `input`
  // directly.
  const std::vector<std::pair<std::string, std::optional<std::string>>> inputs{
      {"</dev/zero", std::nullopt}, {"", std::string(1024 * 1024, 'y') + "\n"}};
  for (const auto& [redirect, input] : inputs) {
    // The shell is needed for the redirect. The binary's path arrives as `$0`, outside the script
    // text, so blanks in it do no harm, and `exec` replaces the shell, so the exit code is the
    // program's own.
    const RunResult result = run_process(
        "/bin/sh",
        {.args = {"-c", "exec \"$0\" repos remove my-repo " + redirect, lumetra_binary().string()},
         .env = {{"LUMETRA_PORT", port}},
         .input = input,
         .timeout = std::chrono::seconds(30)});
    ASSERT_FALSE(result.timed_out) << redirect;
    EXPECT_EQ(result.exit_code, 1) << redirect;
    // The prompt stands alone, without the cancelled line: an overlong answer is an error with
    // exit code 1, not a "no".
    EXPECT_EQ(result.out, k_remove_prompt) << redirect;
    EXPECT_EQ(result.err, "lumetra-mcp: the answer is longer than 1024 bytes; refused\n")
        << redirect;
  }
  // The server could be reached throughout, so this shows that the refusal comes before anything
  // is sent to the runtime.
  EXPECT_TRUE(server.requests().empty());
}

// Nothing is started on the port from `free_port()`, so the connection is refused. Only the start
// of the message and the part from the system's reason onwards are checked; the text between them
// is left open.
TEST(ReposCli, NamesAnUnreachableRuntime) {
  const RunResult result = run_lumetra(
      {.args = {"repos", "list"}, .env = {{"LUMETRA_PORT", std::to_string(free_port())}}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("lumetra-mcp: Could not connect to Lumetra service: "));
  EXPECT_THAT(result.err, HasSubstr("Connection refused. Run `lumetra-mcp start` to start it.\n"));
}

} // namespace
} // namespace lumetra::test
