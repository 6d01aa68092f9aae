#include "editors/agent_rules.hpp"

#include "common/utf8.hpp"
#include "editors/folders.hpp"
#include "golden_table.hpp"
#include "support/file_size_limit.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::editors::agent_rules {
namespace {

namespace fs = std::filesystem;
using test::failed_with;
using ::testing::HasSubstr;

// The block as `rule_text` gives it, and its parts.
const std::string k_block{rule_text()};
const std::string k_heading_on = k_block.substr(2);                  // from the "#"
const std::string k_unended = k_block.substr(0, k_block.size() - 1); // no final LF

std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// One change of the claude rule file: its content before (none: no file) and after, the
// changed flag, or the text of the error (then the file must be as it was).
struct RuleCase {
  std::string name;
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool changed = false;
  std::string error;
};

class AgentRulesTest : public test::TempDirTest {
protected:
  void SetUp() override { m_env.unset("APPDATA"); }

  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path claude_file() const { return home() / ".claude" / "CLAUDE.md"; }

  // Puts `content` at the claude rule file, or removes the folder when it is none.
  void put_claude(const std::optional<std::string>& content) const {
    fs::remove_all(home());
    if (content) {
      fs::create_directories(claude_file().parent_path());
      m_temp.write("home/.claude/CLAUDE.md", *content);
    }
  }
  [[nodiscard]] std::optional<std::string> claude_content() const {
    if (!fs::exists(claude_file())) {
      return std::nullopt;
    }
    return test::read_text(claude_file());
  }

  // Runs each case on the claude target: enable, or else remove.
  void run_cases(const std::vector<RuleCase>& cases, bool enable) const {
    for (const RuleCase& c : cases) {
      SCOPED_TRACE(c.name);
      put_claude(c.before);
      auto result =
          enable ? enable_agent_rule("claude", home()) : remove_agent_rule("claude", home());
      if (!c.error.empty()) {
        EXPECT_THAT(result, failed_with(HasSubstr(c.error)));
        EXPECT_EQ(claude_content(), c.before);
      } else {
        ASSERT_THAT(result, test::succeeded());
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->path, claude_file());
        EXPECT_EQ((*result)->changed, c.changed);
        EXPECT_EQ(claude_content(), c.after);
      }
      if (fs::exists(claude_file().parent_path())) {
        EXPECT_EQ(std::distance(fs::directory_iterator(claude_file().parent_path()), {}),
                  claude_content() ? 1 : 0)
            << "no temporary file may be left beside the rule file";
      }
    }
  }

  test::ScopedEnv m_env;
};

TEST(RuleTextTest, IsTheBlockWithTheMarkerHeadingAndLineFeedEnds) {
  EXPECT_EQ(RULE_MARKER.size(), 36U);
  EXPECT_EQ(k_block.size(), 782U);
  EXPECT_TRUE(
      k_block.starts_with("\n\n# MCP-First Discovery Policy (Lumetra)\n\nYou **MUST** use"));
  EXPECT_EQ(k_block.size() - k_block.find(RULE_MARKER) - RULE_MARKER.size(), 742U);
  EXPECT_TRUE(k_block.ends_with("`ls`, or manual file reading for initial code discovery.\n"));
  EXPECT_THAT(k_block, HasSubstr("\n\n1. **Context First:** Call `lumetra_get_context` (action: "
                                 "\"find\") or `lumetra_search_codebase` first for any "
                                 "architecture or behaviour questions.\n2. **Trace Impact:**"));
  EXPECT_THAT(k_block, HasSubstr("explicitly non-codebase.\n\nDo NOT use `grep_search`"));
  EXPECT_EQ(k_block.find('\r'), std::string::npos);
  EXPECT_TRUE(utf8::is_valid(k_block));
}

// Every row of the table as golden/agent_rules.txt gives it, with its locations under H (the
// home folder) or A (the roaming application-data folder).
void expect_golden_rules(const fs::path& home, const fs::path& app_data) {
  const std::vector<AgentRuleTarget> targets = list_agent_rule_targets(home);
  const auto golden = test_support::golden_rows("agent_rules.txt", 4);
  const std::map<char, fs::path> roots{{'H', home}, {'A', app_data}};
  ASSERT_EQ(targets.size(), golden.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(golden[i][0]);
    EXPECT_EQ(targets[i].id, golden[i][0]);
    EXPECT_EQ(targets[i].label, golden[i][1]);
    EXPECT_EQ(targets[i].path, test_support::golden_path(golden[i][2], roots));
    EXPECT_EQ(targets[i].detect_dir, test_support::golden_path(golden[i][3], roots));
    EXPECT_FALSE(targets[i].detected);
    EXPECT_FALSE(targets[i].enabled);
  }
}

TEST_F(AgentRulesTest, TableRowsLieAtTheirGoldenPaths) {
  m_env.set("HOME", home().string());
  m_env.unset("XDG_CONFIG_HOME");
  ASSERT_EQ(ide_config::home_dir(), home());
  expect_golden_rules(ide_config::home_dir(), home() / ".config");
  const fs::path roaming = m_temp.path() / "roaming";
  m_env.set("APPDATA", roaming.string());
  expect_golden_rules(home(), roaming);
}

TEST_F(AgentRulesTest, StateShowsDetectionAndTheMarker) {
  m_temp.write("home/.clinerules", "plain rules\n"); // cline: the file alone
  fs::create_directories(home() / ".cursor");        // cursor: the folder alone
  m_temp.write("home/.codex/AGENTS.md", "we follow MCP-First Discovery Policy (Lumetra)\n");
  m_temp.write("home/.trae/AGENTS.md", std::string("\xff") + std::string(RULE_MARKER));
  fs::create_directories(home() / ".qodo" / "AGENTS.md"); // a folder as the file
  m_temp.write("home/.hermes/AGENTS.md", "mcp-first discovery policy (lumetra)\n");
  const std::vector<AgentRuleTarget> targets = list_agent_rule_targets(home());
  struct Expected {
    std::string id;
    bool detected;
    bool enabled;
  };
  for (const Expected& row : std::vector<Expected>{{"cline", true, false},
                                                   {"cursor", true, false},
                                                   {"codex", true, true},
                                                   {"trae", true, false},
                                                   {"qodo", true, false},
                                                   {"hermes", true, false},
                                                   {"claude", false, false}}) {
    SCOPED_TRACE(row.id);
    const AgentRuleTarget* target = find_rule_target(targets, row.id);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->detected, row.detected);
    EXPECT_EQ(target->enabled, row.enabled);
  }
}

TEST_F(AgentRulesTest, UnknownIdsTouchNothing) {
  for (std::string_view id : {"Claude", "claude ", "", "claude-code"}) {
    EXPECT_THAT(enable_agent_rule(id, home()), test::has_value(std::nullopt)) << id;
    EXPECT_THAT(remove_agent_rule(id, home()), test::has_value(std::nullopt)) << id;
  }
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_EQ(find_rule_target(list_agent_rule_targets(home()), "Claude"), nullptr);
}

TEST_F(AgentRulesTest, EnableAppendsTheBlockByteForByte) {
  const std::string invalid = "notes \xc3\x28 here\n";
  const std::vector<RuleCase> cases{
      // A file that enable makes starts with the block's heading.
      {"missing file", std::nullopt, k_block.substr(2), true, ""},
      {"empty file", "", k_block.substr(2), true, ""},
      {"text without final line feed", "abc", "abc" + k_block, true, ""},
      {"text with final line feed", "abc\n", "abc\n" + k_block, true, ""},
      {"already enabled", "abc\n" + k_block, "abc\n" + k_block, false, ""},
      {"marker in the user's prose", "see MCP-First Discovery Policy (Lumetra) below\n",
       "see MCP-First Discovery Policy (Lumetra) below\n", false, ""},
      {"CRLF text gets the block in CRLF", "a\r\nb\r\n", "a\r\nb\r\n" + with_crlf(k_block), true,
       ""},
      {"LF text after a CRLF-less first line", "a\nb\r\n", "a\nb\r\n" + k_block, true, ""},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "abc\n",
       "\xEF\xBB\xBF"
       "abc\n" +
           k_block,
       true, ""},
      {"non-ASCII text", "r\xC3\xA8gles \xE2\x9C\x93\n", "r\xC3\xA8gles \xE2\x9C\x93\n" + k_block,
       true, ""},
      {"invalid UTF-8", invalid, std::nullopt, false, "is not valid UTF-8 text"},
  };
  run_cases(cases, true);
}

TEST_F(AgentRulesTest, EnableTwiceLeavesTheFileAsTheFirstCallWroteIt) {
  put_claude("mine\n");
  EXPECT_THAT(enable_agent_rule("claude", home()),
              test::has_value(std::optional<TargetChange>(TargetChange{claude_file(), true})));
  const auto once = claude_content();
  const auto mtime = fs::last_write_time(claude_file());
  auto again = enable_agent_rule("claude", home());
  ASSERT_THAT(again, test::succeeded());
  EXPECT_FALSE((*again)->changed);
  EXPECT_EQ(claude_content(), once);
  EXPECT_EQ(fs::last_write_time(claude_file()), mtime);
  EXPECT_TRUE(find_rule_target(list_agent_rule_targets(home()), "claude")->enabled);
}

TEST_F(AgentRulesTest, RemoveTakesOnlyTheBlockItWrote) {
  const std::string edited = replaced(k_block, "behaviour", "behavior");
  const std::string prose = "I like the MCP-First Discovery Policy (Lumetra)\n";
  const std::vector<RuleCase> cases{
      {"missing file", std::nullopt, std::nullopt, false, ""},
      {"empty file", "", "", false, ""},
      {"not enabled, trailing blank lines kept", "abc\n\n\n", "abc\n\n\n", false, ""},
      // A file left with nothing is removed.
      {"only the block", k_block, std::nullopt, true, ""},
      {"only the block as enable makes it", k_block.substr(2), std::nullopt, true, ""},
      {"after text without line feed", "abc" + k_block, "abc\n", true, ""},
      {"after text with line feed", "abc\n" + k_block, "abc\n", true, ""},
      {"user text before and after", "before\n" + k_block + "after\n", "before\nafter\n", true, ""},
      {"two copies", "a\n" + k_block + "b\n" + k_block, "a\nb\n", true, ""},
      {"whole file turned to CRLF", with_crlf("top\n" + k_block + "end\n"), "top\r\nend\r\n", true,
       ""},
      {"CRLF text, block as written", "a\r\nb\r\n" + k_block, "a\r\nb\r\n", true, ""},
      {"final line feed dropped", "a\n" + k_unended, "a\n", true, ""},
      {"heading on the first line", k_heading_on + "\n# Notes\nmine\n", "\n# Notes\nmine\n", true,
       ""},
      {"one blank line taken out before the heading", "abc\n\n" + k_heading_on, "abc\n", true, ""},
      {"body edited", "a\n" + edited + "## Next\nkeep\n", std::nullopt, false, "was edited"},
      {"text added on the last line", "a\n" + k_unended + " Really.\nmore\n", std::nullopt, false,
       "was edited"},
      {"marker in prose beside a whole block", prose + k_block, std::nullopt, false,
       "remove that section by hand"},
      {"marker only in prose", prose, std::nullopt, false, "was edited"},
      {"invalid UTF-8 counts as not enabled", "\xff" + k_block, "\xff" + k_block, false, ""},
  };
  run_cases(cases, false);
}

TEST_F(AgentRulesTest, EnableThenRemoveRestoresTheUserText) {
  for (const std::string& text :
       {std::string("abc\n"), std::string("a\r\nb\r\n"), std::string("# Mine\n\nkeep this\n")}) {
    SCOPED_TRACE(text);
    put_claude(text);
    ASSERT_THAT(enable_agent_rule("claude", home()), test::succeeded());
    ASSERT_THAT(remove_agent_rule("claude", home()), test::succeeded());
    EXPECT_EQ(claude_content(), text);
    EXPECT_FALSE(find_rule_target(list_agent_rule_targets(home()), "claude")->enabled);
  }
}

TEST_F(AgentRulesTest, EnableCreatesFoldersOfAnUndetectedAgentUnderTheAppDataFolder) {
  const fs::path roaming = m_temp.path() / "roaming";
  m_env.set("APPDATA", roaming.string());
  auto result = enable_agent_rule("devin", home());
  ASSERT_THAT(result, test::succeeded());
  EXPECT_EQ((*result)->path, roaming / "devin" / "AGENTS.md");
  EXPECT_EQ(test::read_text(roaming / "devin" / "AGENTS.md"), k_block.substr(2));
}

TEST_F(AgentRulesTest, FailuresLeaveTheRuleFileAsItWas) {
  fs::create_directories(claude_file());
  EXPECT_THAT(enable_agent_rule("claude", home()), failed_with(HasSubstr("Is a directory")));
  EXPECT_TRUE(fs::is_directory(claude_file()));

  put_claude("mine\n");
  {
    const test::FileSizeLimit limit(100); // the block does not fit: the disk is "full"
    EXPECT_THAT(enable_agent_rule("claude", home()), failed_with(HasSubstr("too large")));
  }
  EXPECT_EQ(claude_content(), "mine\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(claude_file().parent_path()), {}), 1);
}

TEST_F(AgentRulesTest, WritesGoThroughASymbolicLinkAndKeepPermissions) {
  const fs::path real = m_temp.write("dotfiles/CLAUDE.md", "mine\n");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(claude_file().parent_path());
  fs::create_symlink(real, claude_file());

  ASSERT_THAT(enable_agent_rule("claude", home()), test::succeeded());
  EXPECT_TRUE(fs::is_symlink(claude_file()));
  EXPECT_EQ(test::read_text(real), "mine\n" + k_block);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_THAT(remove_agent_rule("claude", home()), test::succeeded());
  EXPECT_TRUE(fs::is_symlink(claude_file()));
  EXPECT_EQ(test::read_text(real), "mine\n");
}

} // namespace
} // namespace lumetra::editors::agent_rules
