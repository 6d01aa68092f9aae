/*
 * Checks how the SKILL.md guide built into the program is looked up, reported and installed for an
 * editor. The table and install tests build home and project paths in a temporary folder, call the
 * target list, status or install functions on them, and compare the answers with a golden file or
 * with what is then on disk. A guard class moves the process's current folder for the cases that
 * leave the project folder out. Separate tests compare the built-in bytes with their source file,
 * walk its headings, and hand its front matter to a Python script that parses it as YAML.
 */
#include "editors/agent_rules.hpp"

#include "common/utf8.hpp"
#include "golden_table.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::editors::agent_rules {
namespace {

namespace fs = std::filesystem;
using test::failed_with;
using test::has_value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string skill_bytes() {
  return std::string(*SkillAssets::get("SKILL.md"));
}

// Both folders are only names under the temporary folder: nothing here creates them, so a test can
// take their existence as proof that the tested code wrote something.
class AgentSkillsTest : public test::TempDirTest {
protected:
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }
};

// Every row of the table as golden/agent_skills.txt gives it, with its folders under H (the
// home folder) or P (the project folder).
void expect_golden_skills(const std::vector<SkillTarget>& targets, const fs::path& home,
                          const fs::path& project) {
  const auto golden = test_support::golden_rows("agent_skills.txt", 4);
  const std::map<char, fs::path> roots{{'H', home}, {'P', project}};
  // The loop indexes the golden rows by target, so the sizes have to match first. A fatal check
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(targets.size(), golden.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(golden[i][0]);
    EXPECT_EQ(targets[i].id, golden[i][0]);
    EXPECT_EQ(targets[i].label, golden[i][1]);
    EXPECT_EQ(targets[i].detect_dir, test_support::golden_path(golden[i][2], roots));
    EXPECT_EQ(targets[i].skill_dir, test_support::golden_path(golden[i][3], roots));
  }
}

// Makes `folder` the current folder for the life of the guard.
class ScopedCurrentDir {
public:
  explicit ScopedCurrentDir(const fs::path& folder) : m_saved(fs::current_path()) {
    fs::current_path(folder);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;
  // A guard local to a test body ends before the fixture does, so the process has left the
  // temporary folder by the time the fixture is torn down.
  ~ScopedCurrentDir() { fs::current_path(m_saved); }

private:
  fs::path m_saved;
};

TEST_F(AgentSkillsTest, TableRowsLieAtTheirGoldenPaths) {
  expect_golden_skills(list_skill_targets(home(), project()), home(), project());
  // The dashboard names the home folder as the project folder.
  expect_golden_skills(list_skill_targets(home(), home()), home(), home());
}

TEST_F(AgentSkillsTest, TheProjectRowFollowsTheCurrentFolderByDefault) {
  fs::create_directories(project());
  const ScopedCurrentDir inside(project());
  // Read back rather than taken from project(), since the system may report the folder with
  // symbolic links resolved, and the default row must match the reported path.
  const fs::path current = fs::current_path();
  expect_golden_skills(list_skill_targets(home()), home(), current);

  auto installed = install_global_skill_from_assets("jetbrains", home(), false);
  ASSERT_THAT(installed, test::succeeded());
  EXPECT_EQ((*installed)->path, current / ".agents" / "skills" / "lumetra-mcp");
  EXPECT_EQ(test::read_text(current / ".agents/skills/lumetra-mcp/SKILL.md"), skill_bytes());
  EXPECT_TRUE(get_skill_status("jetbrains", home())->installed);
  EXPECT_FALSE(get_skill_status("jetbrains", home(), home())->installed);
}

TEST_F(AgentSkillsTest, TheProjectRowFallsBackToTheHomeFolderWithoutACurrentFolder) {
  const fs::path gone = m_temp.path() / "gone";
  fs::create_directories(gone);
  const ScopedCurrentDir inside(gone);
  // The guard already holds the earlier folder, so it can still go back after this one is removed.
  fs::remove(gone);
  std::error_code ec;
  (void)fs::current_path(ec);
  if (!ec) {
    GTEST_SKIP() << "this system still reports a removed current folder";
  }
  expect_golden_skills(list_skill_targets(home()), home(), home());
}

TEST_F(AgentSkillsTest, UnknownIdsTouchNothing) {
  // Ids match as exact strings: another case, a trailing blank or the empty string finds no row.
  // Even with the force flag set, the install then succeeds with an empty optional instead of an
  // error.
  for (std::string_view id : {"Cursor", "claude", "", "cursor "}) {
    EXPECT_EQ(get_skill_status(id, home(), project()), std::nullopt) << id;
    EXPECT_THAT(install_global_skill_from_assets(id, home(), project(), true),
                has_value(std::nullopt))
        << id;
  }
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_FALSE(fs::exists(project()));
}

TEST_F(AgentSkillsTest, InstallWritesTheBuiltInFileAndKeepsAnExistingOneUnlessForced) {
  const fs::path dir = home() / ".cursor" / "skills" / "lumetra-mcp";
  const fs::path file = dir / "SKILL.md";
  EXPECT_EQ(get_skill_status("cursor", home(), project())->installed, false);
  EXPECT_EQ(get_skill_status("cursor", home(), project())->skill_dir, dir);

  // Not detected: the folders are made anyway.
  auto first = install_global_skill_from_assets("cursor", home(), project(), false);
  ASSERT_THAT(first, test::succeeded());
  EXPECT_EQ((*first)->path, dir);
  EXPECT_TRUE((*first)->changed);
  EXPECT_EQ(test::read_text(file), skill_bytes());
  EXPECT_TRUE(get_skill_status("cursor", home(), project())->installed);

  // Puts other text where the built-in file was, so the next two installs differ only in the force
  // flag: without it the text stays and kept_other is set, with it the built-in bytes return.
  m_temp.write("home/.cursor/skills/lumetra-mcp/SKILL.md", "my own edits\n");
  auto kept = install_global_skill_from_assets("cursor", home(), project(), false);
  ASSERT_THAT(kept, test::succeeded());
  EXPECT_FALSE((*kept)->changed);
  EXPECT_TRUE((*kept)->kept_other) << "the user's own file is not the installed one";
  EXPECT_EQ(test::read_text(file), "my own edits\n");

  auto forced = install_global_skill_from_assets("cursor", home(), project(), true);
  ASSERT_THAT(forced, test::succeeded());
  EXPECT_TRUE((*forced)->changed);
  EXPECT_EQ(test::read_text(file), skill_bytes());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << "no temporary file is left";
}

TEST_F(AgentSkillsTest, AFolderNamedSkillMdCountsAsInstalledAndFailsAForcedWrite) {
  const fs::path dir = home() / ".cline" / "rules" / "lumetra-mcp";
  // A folder takes the name the file should have. An unforced install leaves it alone, giving
  // changed false and kept_other true; only a forced one tries to write and gets the system's
  // error.
  fs::create_directories(dir / "SKILL.md");
  EXPECT_TRUE(get_skill_status("cline", home(), project())->installed);
  EXPECT_THAT(install_global_skill_from_assets("cline", home(), project(), false),
              has_value(std::optional<TargetChange>(TargetChange{dir, false, true})));
  EXPECT_THAT(install_global_skill_from_assets("cline", home(), project(), true),
              failed_with(HasSubstr("Is a directory")));
  EXPECT_TRUE(fs::is_directory(dir / "SKILL.md"));
}

TEST(SkillAssetsTest, OnlyTheExactNameFindsTheFile) {
  EXPECT_TRUE(skill_assets_available());
  ASSERT_TRUE(SkillAssets::get("SKILL.md").has_value());
  // The name is not resolved as a path: a leading ./, another folder, a backslash, a trailing
  // slash or blank, and a change of case each miss.
  for (std::string_view path : {"skill.md", "Skill.md", "./SKILL.md", "x/SKILL.md", "x\\SKILL.md",
                                "\\SKILL.md", "SKILL.md/", "SKILL.md ", "", "SKILL"}) {
    EXPECT_EQ(SkillAssets::get(path), std::nullopt) << path;
  }
}

TEST(SkillAssetsTest, TheBuiltInFileIsTheSourceFileByteForByte) {
  const std::string source = test::read_text(LUMETRA_SKILL_SOURCE);
  // Two empty strings would compare equal and prove nothing.
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(skill_bytes(), source);
  EXPECT_TRUE(utf8::is_valid(source));
  EXPECT_EQ(source.find('\r'), std::string::npos);
  EXPECT_TRUE(source.starts_with("---\nname: lumetra-mcp\ndescription: >\n"));
}

TEST(SkillAssetsTest, TheGuideHasItsSectionsInOrder) {
  const std::string text = skill_bytes();
  // Starts after the four bytes of the opening "---" line, so the match is the line that closes
  // the front matter.
  const std::size_t guide = text.find("\n---\n", 4);
  ASSERT_NE(guide, std::string::npos);
  std::size_t at = guide;
  for (std::string_view heading :
       {"\n# Lumetra MCP\n", "\n## \u26a0\ufe0f Mandatory Pre-Tool Protocol\n",
        "\n### Immediate Action Table\n", "\n## 0. Session Bootstrap\n", "\n## 1. Tool Routing\n",
        "\n## 2. Safe Modes During Indexing\n", "\n## 3. Compression & Token Conservation\n",
        "\n## 4. Diagnostic Ladder for Empty Results\n",
        "\n## 5. Anti-Patterns \u2014 Suppress These Defaults\n",
        "\n## 6. Knowledge Accumulation\n", "\n## 7. Tool Reference\n",
        "\n## 8. Non-Lumetra Fallback Policy\n", "\n## \u26a0\ufe0f Recency Anchor\n"}) {
    const std::size_t found = text.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    // Moving past each match enforces the order. The heading's last newline is consumed too, so
    // the next heading needs a newline of its own, from a blank line or text in between.
    at = found + heading.size();
  }
  // Every level-two section but the first follows a "---" line.
  std::size_t sections = 0;
  for (std::size_t pos = text.find("\n## ", guide); pos != std::string::npos;
       pos = text.find("\n## ", pos + 1)) {
    ++sections;
    // pos is the newline before "##". The five bytes before it must hold the "---" line with both
    // its newlines, so the expected text is that line, a blank line, then the heading.
    if (sections > 1) {
      EXPECT_EQ(text.substr(pos - 5, 5), "\n---\n") << text.substr(pos, 40);
    }
  }
  // Sections 0 to 8 make nine, and the two headings with warning signs make eleven. The "###"
  // heading is not counted, since its third "#" stands where the search wants a blank.
  EXPECT_EQ(sections, 11U);
}

// The first python3 on PATH.
fs::path find_python() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin";
  // Takes one entry per turn: "/a:/b" tries /a/python3, then /b/python3. The last entry has no
  // colon, so substr takes all that is left and the view is then emptied, which ends the loop.
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "python3";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return "/usr/bin/python3";
}

// Loads the front matter with PyYAML's safe loader, refusing duplicate keys, and prints the
// keys in file order and the document as JSON.
constexpr const char* k_front_matter_check = R"(
import json, sys, yaml

class Strict(yaml.SafeLoader):
    pass

def mapping(loader, node, deep=False):
    keys = [loader.construct_object(k, deep=deep) for k, _ in node.value]
    if len(keys) != len(set(keys)):
        raise yaml.constructor.ConstructorError(None, None, "duplicate key", node.start_mark)
    return dict(loader.construct_pairs(node, deep=deep))

Strict.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, mapping)

text = open(sys.argv[1], encoding="utf-8").read()
lines = text.split("\n")
assert lines[0] == "---", "no opening line"
end = lines.index("---", 1)
front = yaml.load("\n".join(lines[1:end]), Loader=Strict)
styles = {}
for node_key, node_value in yaml.compose("\n".join(lines[1:end])).value:
    styles[node_key.value] = getattr(node_value, "style", None)
print(json.dumps({"keys": list(front), "doc": front, "styles": styles}))
)";

TEST_F(AgentSkillsTest, FrontMatterParsesWithPyYaml) {
  const fs::path file = m_temp.write("SKILL.md", skill_bytes());
  const test::RunResult run =
      test::run_process(find_python(), {.args = {"-c", k_front_matter_check, file.string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  // The script sends the keys as a separate list because nlohmann::json sorts object keys, so doc
  // alone would not show the file's order.
  EXPECT_THAT(result["keys"].get<std::vector<std::string>>(),
              ElementsAre("name", "description", "compatibility", "metadata", "allowed-tools"));
  const nlohmann::json& doc = result["doc"];
  EXPECT_EQ(doc["name"], "lumetra-mcp");
  EXPECT_EQ(result["styles"]["description"], ">");
  EXPECT_EQ(result["styles"]["compatibility"], ">");
  const std::string description = doc["description"];
  for (std::string_view word :
       {"navigate", "explore", "read", "edit", "debug", "review", "grep", "find", "ls", "view_file",
        "shell", "callers and callees", "test coverage", "lint-validated", "blast radius"}) {
    EXPECT_THAT(description, HasSubstr(word));
  }
  // Folding joins the lines with blanks and keeps one newline at the end, so the first newline
  // found must be the last character.
  EXPECT_EQ(description.find('\n'), description.size() - 1) << "a folded block is one line";
  const std::string compatibility = doc["compatibility"];
  for (std::string_view word : {"SSE", "stdio", "Agent Skills", "Cursor", "Claude Code", "Windsurf",
                                "Antigravity", "Gemini CLI"}) {
    EXPECT_THAT(compatibility, HasSubstr(word));
  }
  EXPECT_EQ(doc["metadata"], nlohmann::json({{"version", "4.6.0"}}));
  EXPECT_EQ(doc["allowed-tools"],
            "ask_lumetra lumetra_manage_repos lumetra_indexer_control lumetra_search_codebase "
            "lumetra_explore_graph lumetra_get_context lumetra_inspect_files lumetra_modify_files "
            "lumetra_change_review lumetra_codebase_insights lumetra_test_quality "
            "lumetra_debug_trace lumetra_knowledge_cache lumetra_capability_manifest");
}

TEST_F(AgentSkillsTest, TheStrictLoaderRefusesDuplicateKeys) {
  // Shows that the check above can fail. PyYAML's own safe loader keeps the last of two equal
  // keys; the script's mapping constructor compares two keys with a set of one and raises, which
  // ends Python with a non-zero code.
  const fs::path file = m_temp.write("SKILL.md", "---\nname: a\nname: b\n---\n# x\n");
  const test::RunResult run =
      test::run_process(find_python(), {.args = {"-c", k_front_matter_check, file.string()}});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("duplicate key"));
}

} // namespace
} // namespace lumetra::editors::agent_rules
