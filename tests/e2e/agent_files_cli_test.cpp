// Where the commands look for an editor's entry, rule block and skill file, through the built
// binary: an editor with a file in the project and one in the home folder, rule files that the
// program made or that are a folder, and skill files that are not the program's.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

const std::string k_url = "http://127.0.0.1:8585";

class AgentFilesTest : public TempDirTest {
protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(project());
  }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }

  // Runs the binary in the project folder, or in the home folder.
  [[nodiscard]] RunResult run(std::vector<std::string> args, bool in_project = true) const {
    return run_lumetra({.args = std::move(args),
                        .env = {{"HOME", home().string()},
                                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                        .unset = {"APPDATA", "USERPROFILE"},
                        .cwd = in_project ? project() : home()});
  }
};

// ---- an editor's files in the project and in the home folder --------------------------------

struct TwoFiles {
  const char* id;
  const char* label;
  std::string home_file;    // under the home folder, where the user's own entry is
  std::string project_file; // under the project folder, which the team shares
  std::string home_before;
  std::string project_before;
  std::string detect; // under the home folder: the editor is installed
};

void PrintTo(const TwoFiles& c, std::ostream* os) {
  *os << c.id;
}

class EditorTwoFilesTest : public AgentFilesTest, public ::testing::WithParamInterface<TwoFiles> {};

// Configured from the home folder, then used in a project that has a file of its own: the list
// shows both, remove takes ours out of the home file, and configure says that it writes the
// project's file.
TEST_P(EditorTwoFilesTest, EveryFileWithOurEntryIsListedAndRemoved) {
  const TwoFiles& c = GetParam();
  fs::create_directories(home() / c.detect);
  const fs::path home_file = m_temp.write("home/" + c.home_file, c.home_before);
  const RunResult configured_at_home = run({"setup", "ides", "configure", c.id}, false);
  ASSERT_EQ(configured_at_home.exit_code, 0) << configured_at_home.err;
  ASSERT_EQ(configured_at_home.out,
            fmt::format("  Configured {} in {}\n", c.label, home_file.string()));
  const std::string home_configured = read_text(home_file);
  const fs::path project_file = m_temp.write("project/" + c.project_file, c.project_before);

  const RunResult listed = run({"setup", "ides", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            fmt::format("  {:<16} {:<10} {:<12} URL\n"
                        "  {:<16} {:<10} {:<12} -  ({})\n"
                        "  {:<16} {:<10} {:<12} {}  ({})\n",
                        "ID", "Installed", "Configured", c.id, true, false, project_file.string(),
                        c.id, true, true, k_url, home_file.string()));

  const RunResult removed = run({"setup", "ides", "remove", c.id});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            fmt::format("  Removed Lumetra from {} in {}\n", c.label, home_file.string()));
  EXPECT_EQ(read_text(home_file), c.home_before);
  EXPECT_EQ(read_text(project_file), c.project_before);

  const RunResult configured = run({"setup", "ides", "configure", c.id});
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_EQ(configured.out, fmt::format("  Configured {} in {} (a file of the project {})\n",
                                        c.label, project_file.string(), project().string()));
  EXPECT_NE(read_text(project_file).find(k_url), std::string::npos);
  EXPECT_EQ(read_text(home_file), c.home_before);

  // Both hold it again: one remove takes it out of both.
  ASSERT_EQ(run({"setup", "ides", "configure", c.id}, false).exit_code, 0);
  EXPECT_EQ(read_text(home_file), home_configured);
  const RunResult removed_both = run({"setup", "ides", "remove", c.id});
  EXPECT_EQ(removed_both.exit_code, 0) << removed_both.err;
  EXPECT_EQ(removed_both.out, fmt::format("  Removed Lumetra from {} in {}, {}\n", c.label,
                                          project_file.string(), home_file.string()));
  EXPECT_EQ(read_text(home_file), c.home_before);
  EXPECT_EQ(read_text(project_file), c.project_before);
}

INSTANTIATE_TEST_SUITE_P(
    ProjectAndHome, EditorTwoFilesTest,
    ::testing::Values(
        TwoFiles{"claude-code", "Claude Code", ".claude.json", ".mcp.json",
                 "{\n  \"numStartups\": 3\n}",
                 "{\n  \"mcpServers\": {\n    \"team\": {\n      \"type\": \"http\",\n"
                 "      \"url\": \"https://team.example/mcp\"\n    }\n  }\n}\n",
                 ".claude"},
        TwoFiles{
            "vscode", "VS Code", ".config/Code/User/mcp.json", ".vscode/mcp.json",
            "{\n\t\"servers\": {\n\t\t\"mine\": {\n\t\t\t\"command\": \"mine\"\n\t\t}\n\t}\n}\n",
            "{\n  \"servers\": {\n    \"team\": {\n      \"type\": \"http\",\n"
            "      \"url\": \"https://team.example/mcp\"\n    }\n  }\n}\n",
            ".config/Code/User"}),
    [](const ::testing::TestParamInfo<TwoFiles>& row) {
      return row.param.id == std::string_view("vscode") ? std::string("vscode")
                                                        : std::string("claude_code");
    });

// ---- rule files -------------------------------------------------------------------------------

// A rule file that enable made holds the block from its first byte, and disable takes the file
// away again; one of the user's keeps their text.
TEST_F(AgentFilesTest, ARuleFileThatEnableMadeGoesWithTheBlock) {
  const fs::path rule = home() / ".claude" / "CLAUDE.md";
  fs::create_directories(rule.parent_path());
  const RunResult enabled = run({"setup", "rules", "enable", "claude"});
  EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_EQ(read_text(rule).substr(0, 40), "# MCP-First Discovery Policy (Lumetra)\n\n");
  const RunResult disabled = run({"setup", "rules", "disable", "claude"});
  EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, fmt::format("  Removed Lumetra-first policy: {}\n", rule.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rule)));

  m_temp.write("home/.claude/CLAUDE.md", "# Mine\n");
  ASSERT_EQ(run({"setup", "rules", "enable", "claude"}).exit_code, 0);
  ASSERT_EQ(run({"setup", "rules", "disable", "claude"}).exit_code, 0);
  EXPECT_EQ(read_text(rule), "# Mine\n");
}

// Cline reads its rules from a file or from a folder of files of that name: in the folder form
// the block goes into a file of its own there.
TEST_F(AgentFilesTest, ClinesRuleFolderTakesAFileOfOurs) {
  const fs::path folder = home() / ".clinerules";
  m_temp.write("home/.clinerules/mine.md", "# Mine\n");
  const fs::path ours = folder / "lumetra.md";
  const RunResult enabled = run({"setup", "rules", "enable", "cline"});
  EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_EQ(enabled.out, fmt::format("  Enabled Lumetra-first policy: {}\n", ours.string()));
  EXPECT_EQ(read_text(ours).substr(0, 40), "# MCP-First Discovery Policy (Lumetra)\n\n");
  const RunResult listed = run({"setup", "rules", "list"});
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find(fmt::format("  {:<10} {:<10} {:<12} ", "cline", true, true)),
            std::string::npos)
      << listed.out;
  const RunResult disabled = run({"setup", "rules", "disable", "cline"});
  EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_EQ(read_text(folder / "mine.md"), "# Mine\n");
}

// ---- skill files ------------------------------------------------------------------------------

TEST_F(AgentFilesTest, ASkillFileOfTheUsersIsNotCalledInstalled) {
  const fs::path skill = home() / ".claude" / "skills" / "lumetra-mcp" / "SKILL.md";
  m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md", "# My own notes\n");
  const RunResult kept = run({"setup", "skills", "install", "claude-code"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, fmt::format("  Kept {}: it is not the skill file this program writes "
                                  "(--force replaces it)\n",
                                  skill.string()));
  EXPECT_EQ(read_text(skill), "# My own notes\n");

  const RunResult forced = run({"setup", "skills", "install", "claude-code", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(read_text(skill), read_text(LUMETRA_SKILL_SOURCE));
  const RunResult again = run({"setup", "skills", "install", "claude-code"});
  EXPECT_EQ(again.out, fmt::format("  Already installed: {}\n", skill.string()));
}

} // namespace
} // namespace lumetra::test
