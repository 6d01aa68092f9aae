// The setup endpoints with a private home folder: the listings, the six changes, the error
// answers, and the skill removal that takes away only what the skill install wrote.
#include "dashboard/handlers.hpp"

#include "dashboard_fixture.hpp"
#include "running_dashboard.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::body_of;
using test_support::request_with_id;
using ::testing::ElementsAre;

// Runs the setup handlers against a throwaway home folder and compares the JSON they answer with
// the files left on disk. A test lays out editor, rule or skill files under home(), calls a
// handler with m_state, and then picks a listing row with row() or reads the files back. m_state
// is built before SetUp changes HOME, so the tests work only because the handlers look the home
// folder up when they are called. One test goes through a running dashboard's socket instead, and
// the last one feeds outcomes straight to setup_op with no home folder at all.
class SetupApiTest : public test::TempDirTest {
protected:
  void SetUp() override {
    fs::create_directories(home());
    m_env.set("HOME", home().string());
    m_env.unset("APPDATA");
    // The Neovim case creates its folder at .config/nvim under the private home, so a value
    // inherited from the developer's session could send the lookup elsewhere.
    m_env.unset("XDG_CONFIG_HOME");
  }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  // Creates the parent folders as needed and returns the absolute path, which the error tests
  // compare with the path named in the message.
  std::string at_home(std::string_view relative, std::string_view content) const {
    return m_temp.write(fmt::format("home/{}", relative), content).string();
  }
  // The row of `id` in a list of rows.
  static json row(const json& rows, std::string_view id) {
    // A row without an id makes at() throw, so a malformed listing fails the test instead of being
    // passed over.
    for (const json& r : rows) {
      if (r.at("id") == id) {
        return r;
      }
    }
    // This records a failure without stopping the test. The caller goes on with a null value, so
    // one missing row can show up as several failures.
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  test::ScopedEnv m_env;
  AppState m_state = AppState::make("/nonexistent", 1, 8686, 8585, 1000ms);
};

TEST_F(SetupApiTest, ListsEditorsRulesAndAutostartWithTheUrlRule) {
  // The trailing slash is deliberate: the target has none, yet this entry must still count as
  // pointing at it.
  at_home(".cursor/mcp.json", R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585/"}}})");
  at_home(".claude.json", R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}}})");
  // Windsurf keeps the address under serverUrl where Cursor uses url, so the listing has to read a
  // different key for each editor.
  at_home(".codeium/windsurf/mcp_config.json",
          R"({"mcpServers": {"lumetra": {"serverUrl": "http://127.0.0.1:8585"}}})");
  at_home(".gemini/settings.json",
          R"({"mcpServers": {"lumetra": {"serverUrl": "http://localhost:8585"}}})");
  // A folder alone is enough for Neovim to be listed, as it has no configuration file that the
  // setup could read.
  fs::create_directories(home() / ".config/nvim");
  // This folder, without a CLAUDE.md in it, is what makes toolDetected true for the claude rule.
  // No .codex folder is made, so the codex rule shows false.
  fs::create_directories(home() / ".claude");

  const Answer answer = setup_get(m_state, {});
  ASSERT_EQ(answer.status, 200);
  const json setup = body_of(answer);
  EXPECT_EQ(setup["targetUrl"], "http://127.0.0.1:8585");
  EXPECT_EQ(setup["service"], (json{{"running", false}}));
  EXPECT_EQ(setup["autostart"],
            (json{{"enabled", false}, {"label", "lumetra-mcp"}, {"type", "systemd"}}));
  // Rules are listed whether or not their tool is present, unlike editors: the codex row is there
  // with toolDetected false, while an editor that was not found has no row.
  EXPECT_EQ(setup["agentRules"].size(), 17U);
  std::vector<std::string> ids;
  for (const json& ide : setup["ides"]) {
    ids.push_back(ide["id"]);
  }
  // ElementsAre checks the order too, so this fixes the sequence of the rows as well as which
  // editors were found.
  EXPECT_THAT(ids, ElementsAre("cursor", "windsurf", "claude-code", "antigravity", "neovim"));

  const json cursor = row(setup["ides"], "cursor");
  // The whole object is compared, so an added or dropped field fails here. The preview is set
  // equal to itself to keep its long text out of the comparison and is checked on its own below.
  // configuredUrl keeps the file's spelling, slash included, although urlOk is true.
  EXPECT_EQ(cursor, (json{{"configPath", (home() / ".cursor/mcp.json").string()},
                          {"configuredUrl", "http://127.0.0.1:8585/"},
                          {"hasLumetra", true},
                          {"id", "cursor"},
                          {"installed", true},
                          {"instructions", nullptr},
                          {"label", "Cursor"},
                          {"manual", false},
                          {"preview", cursor["preview"]},
                          {"readError", nullptr},
                          {"type", "json"},
                          {"urlOk", true}}));
  // The preview shows what would be written, so it carries the target address without the slash
  // found in the file.
  EXPECT_THAT(cursor["preview"].get<std::string>(),
              ::testing::HasSubstr("\"url\": \"http://127.0.0.1:8585\""));
  EXPECT_EQ(row(setup["ides"], "windsurf")["urlOk"], true);
  EXPECT_EQ(row(setup["ides"], "antigravity")["urlOk"], true)
      << "localhost and 127.0.0.1 name this machine alike";
  const json claude = row(setup["ides"], "claude-code");
  EXPECT_EQ(claude["hasLumetra"], true);
  EXPECT_EQ(claude["urlOk"], false) << "its entry must also say type http";
  const json neovim = row(setup["ides"], "neovim");
  // A manual editor has nothing to write: the path is empty, preview and configuredUrl are null,
  // and the user gets a list of instructions instead. With no address to compare, urlOk stays
  // false.
  EXPECT_EQ(neovim["type"], "manual");
  EXPECT_EQ(neovim["manual"], true);
  EXPECT_EQ(neovim["preview"], nullptr);
  EXPECT_EQ(neovim["configuredUrl"], nullptr);
  EXPECT_EQ(neovim["configPath"], "");
  EXPECT_EQ(neovim["urlOk"], false);
  EXPECT_TRUE(neovim["instructions"].is_array() && !neovim["instructions"].empty());

  // CLAUDE.md does not exist yet, and that is no read error: the row says not configured and still
  // gives the path where the rule would go.
  const json claude_rule = row(setup["agentRules"], "claude");
  EXPECT_EQ(claude_rule, (json{{"configured", false},
                               {"id", "claude"},
                               {"label", "Claude Code (CLAUDE.md)"},
                               {"path", (home() / ".claude/CLAUDE.md").string()},
                               {"readError", nullptr},
                               {"toolDetected", true}}));
  EXPECT_EQ(row(setup["agentRules"], "codex")["toolDetected"], false);

  // The smaller listing must agree with the full one on the parts they share. It leaves out the
  // service and autostart members.
  const json ides = body_of(setup_ides_get(m_state, {}));
  EXPECT_EQ(ides, (json{{"agentRules", setup["agentRules"]},
                        {"ides", setup["ides"]},
                        {"targetUrl", setup["targetUrl"]}}));
  EXPECT_EQ(update_available(m_state, {}).body, R"({"available":false,"version":null})");
}

// A file with comments (as editors of JSON with comments write it) is read; one that is not
// JSON is shown unreadable, with why.
TEST_F(SetupApiTest, AnEditorFileWithCommentsIsReadAndOneThatIsNotJsonShownUnreadable) {
  // Besides the comment, the text has a trailing comma after the lumetra entry and another after
  // mcpServers, and both must be accepted.
  at_home(".cursor/mcp.json", "{\n  // mine\n  \"mcpServers\": {\"lumetra\": {\"url\": "
                              "\"http://127.0.0.1:8585\"},},\n}\n");
  const json cursor = row(body_of(setup_get(m_state, {}))["ides"], "cursor");
  EXPECT_EQ(cursor["hasLumetra"], true);
  EXPECT_EQ(cursor["readError"], nullptr);
  EXPECT_EQ(cursor["urlOk"], true);

  // Two braces are opened and one is closed, so even a reader that allows comments and trailing
  // commas has to reject this.
  const std::string path = at_home(".cursor/mcp.json", "{\n  \"mcpServers\": {\n}\n");
  const json broken = row(body_of(setup_get(m_state, {}))["ides"], "cursor");
  EXPECT_EQ(broken["hasLumetra"], false);
  // Just the start of the message is fixed, since the parser's own detail follows it.
  EXPECT_THAT(broken["readError"].get<std::string>(),
              ::testing::StartsWith("cannot read " + path +
                                    ": it could not be parsed (it is not valid JSON: "));
}

TEST_F(SetupApiTest, EditorEntryIsWrittenOnceRemovedOnceAndUnknownIdsAre404) {
  fs::create_directories(home() / ".cursor");
  at_home(".cursor/mcp.json", "{}");
  // The first id belongs to no editor. The second is an editor the setup knows, but nothing of it
  // exists in this home folder, and both get the same 404.
  for (const char* id : {"nosuch", "windsurf"}) {
    const Answer answer = setup_ide_install(m_state, request_with_id(id));
    EXPECT_EQ(answer.status, 404) << id;
    EXPECT_EQ(body_of(answer),
              (json{{"error", "unknown_target"},
                    {"message",
                     "No editor, agent rule or skill of that name was found on this computer."}}))
        << id;
    EXPECT_EQ(setup_ide_remove(m_state, request_with_id(id)).status, 404) << id;
  }
  // The first call adds the entry to the empty object. The second finds it already as wanted and
  // answers false, which is a success and not an error.
  EXPECT_EQ(setup_ide_install(m_state, request_with_id("cursor")).body, R"({"changed":true})");
  EXPECT_EQ(setup_ide_install(m_state, request_with_id("cursor")).body, R"({"changed":false})");
  // Cursor's entry consists of the url alone, and the listing must then accept exactly what the
  // install wrote as urlOk.
  EXPECT_EQ(json::parse(test::read_text(home() / ".cursor/mcp.json")),
            (json{{"mcpServers", {{"lumetra", {{"url", "http://127.0.0.1:8585"}}}}}}));
  EXPECT_EQ(row(body_of(setup_ides_get(m_state, {}))["ides"], "cursor")["urlOk"], true);
  EXPECT_EQ(setup_ide_remove(m_state, request_with_id("cursor")).body, R"({"changed":true})");
  EXPECT_EQ(setup_ide_remove(m_state, request_with_id("cursor")).body, R"({"changed":false})");
}

TEST_F(SetupApiTest, AnUnparsableEditorFileIsAnswered500AndLeftUntouched) {
  // The doubled comma is the fault here, since a single trailing comma would be read. The other
  // server's entry stands for settings a rewrite could lose.
  const std::string broken = "{\"mcpServers\": {\"other\": {}},,}\n";
  const std::string path = at_home(".cursor/mcp.json", broken);
  const Answer answer = setup_ide_install(m_state, request_with_id("cursor"));
  EXPECT_EQ(answer.status, 500);
  // The whole cause, as the command line says it: the file and why it was left alone.
  EXPECT_EQ(json::parse(answer.body)["error"], "setup_failed");
  // The message goes on after "it " with the parser's reason, so the check stops there.
  EXPECT_THAT(json::parse(answer.body)["message"].get<std::string>(),
              ::testing::StartsWith(
                  fmt::format("failed to configure Cursor: {} was left unchanged: it ", path)));
  // Comparing the full text shows that a refused install neither repaired nor reformatted the
  // user's file.
  EXPECT_EQ(test::read_text(path), broken);
  // The file may hold an entry that cannot be seen: the removal fails too, writing nothing,
  // rather than saying there was nothing to remove.
  const Answer removal = setup_ide_remove(m_state, request_with_id("cursor"));
  EXPECT_EQ(removal.status, 500);
  EXPECT_EQ(json::parse(removal.body)["error"], "setup_failed");
  EXPECT_THAT(json::parse(removal.body)["message"].get<std::string>(),
              ::testing::StartsWith(fmt::format(
                  "failed to remove Cursor configuration: {} was left unchanged: it ", path)));
  EXPECT_EQ(test::read_text(path), broken);
  // The listing shows the editor without an entry rather than failing.
  EXPECT_EQ(row(body_of(setup_get(m_state, {}))["ides"], "cursor")["hasLumetra"], false);
}

TEST_F(SetupApiTest, RulesAreEnabledAndRemovedOnce) {
  EXPECT_EQ(setup_rule_install(m_state, request_with_id("nosuch")).status, 404);
  EXPECT_EQ(setup_rule_remove(m_state, request_with_id("nosuch")).status, 404);
  const std::string own = "# My rules\n";
  const std::string path = at_home(".claude/CLAUDE.md", own);
  // With no rule in the file there is nothing to take out, so the user's text must come through
  // unchanged.
  EXPECT_EQ(setup_rule_remove(m_state, request_with_id("claude")).body, R"({"changed":false})");
  EXPECT_EQ(test::read_text(path), own);
  EXPECT_EQ(setup_rule_install(m_state, request_with_id("claude")).body, R"({"changed":true})");
  EXPECT_EQ(setup_rule_install(m_state, request_with_id("claude")).body, R"({"changed":false})");
  EXPECT_EQ(row(body_of(setup_get(m_state, {}))["agentRules"], "claude")["configured"], true);
  // Installing and then removing must give back the user's text byte for byte, including any
  // spacing the install may have put around its own part.
  EXPECT_EQ(setup_rule_remove(m_state, request_with_id("claude")).body, R"({"changed":true})");
  EXPECT_EQ(test::read_text(path), own);
}

TEST_F(SetupApiTest, SkillsAreListedInstalledOnceAndRemoved) {
  fs::create_directories(home() / ".claude");
  const json listed = body_of(setup_skills_get(m_state, {}));
  // Every skill target has a row even though just .claude exists here; toolDetected tells which
  // tools were found.
  ASSERT_EQ(listed["skills"].size(), 12U);
  const fs::path skill_dir = home() / ".claude/skills/lumetra-mcp";
  EXPECT_EQ(row(listed["skills"], "claude-code"), (json{{"id", "claude-code"},
                                                        {"installed", false},
                                                        {"label", "Claude Code (global)"},
                                                        {"path", skill_dir.string()},
                                                        {"toolDetected", true}}));
  // The project-level row lies under the home folder.
  EXPECT_EQ(row(listed["skills"], "jetbrains")["path"],
            (home() / ".agents/skills/lumetra-mcp").string());

  EXPECT_EQ(setup_skill_install(m_state, request_with_id("nosuch")).status, 404);
  EXPECT_EQ(setup_skill_remove(m_state, request_with_id("nosuch")).status, 404);
  // Removing a skill that was never installed is no error: nothing changed and nothing was kept.
  EXPECT_EQ(setup_skill_remove(m_state, request_with_id("claude-code")).body,
            R"({"changed":false,"kept":[]})");
  EXPECT_EQ(setup_skill_install(m_state, request_with_id("claude-code")).body,
            R"({"changed":true})");
  // The installed text is saved so it can be put back before the removal below, which would keep a
  // file holding "mine".
  const std::string ours = test::read_text(skill_dir / "SKILL.md");
  m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md", "mine");
  EXPECT_EQ(setup_skill_install(m_state, request_with_id("claude-code")).body,
            R"({"changed":false})");
  EXPECT_EQ(test::read_text(skill_dir / "SKILL.md"), "mine") << "never forced";
  // The listing goes by the file being there and not by its content, so the user's replacement
  // still counts as installed.
  EXPECT_EQ(row(body_of(setup_skills_get(m_state, {}))["skills"], "claude-code")["installed"],
            true);
  m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md", ours);
  EXPECT_EQ(setup_skill_remove(m_state, request_with_id("claude-code")).body,
            R"({"changed":true,"kept":[]})");
  // exists() on a plain path follows links and reports a dangling one as absent. Asking
  // symlink_status shows that no entry of any kind remains.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skill_dir)));
  // The removal stops at its own folder, because the parent may hold other skills.
  EXPECT_TRUE(fs::is_directory(home() / ".claude/skills"));
}

// What the removal leaves, with the entries it must keep and never follow.
TEST_F(SetupApiTest, SkillRemovalDeletesOnlyTheInstalledFileAndFollowsNoLink) {
  // The removal compares content, so these cases need the exact text the program installs; with
  // other text the file would be kept for that reason alone.
  const std::string ours(*editors::agent_rules::SkillAssets::get("SKILL.md"));
  const fs::path outside = m_temp.path() / "outside";
  // The outside file has the installed text on purpose. A removal that followed a link would pass
  // the content check and delete it, so its survival shows that links are not followed.
  const fs::path outside_file = m_temp.write("outside/SKILL.md", ours);
  m_temp.write("outside/deep/file.txt", "precious");
  const fs::path skills = home() / ".claude/skills";
  const fs::path dir = skills / "lumetra-mcp";
  // remove_all deletes a link itself and not what it points to, so the outside folder survives
  // from one case to the next.
  const auto reset = [&] {
    fs::remove_all(skills);
    fs::create_directories(dir);
  };
  const auto remove = [&] {
    return body_of(setup_skill_remove(m_state, request_with_id("claude-code")));
  };

  // The skill file and a note of the user's: the note and the folder stay.
  reset();
  m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md", ours);
  m_temp.write("home/.claude/skills/lumetra-mcp/notes.md", "mine");
  // kept names the entry that stopped the folder from going, while changed is still true because
  // SKILL.md was deleted.
  EXPECT_EQ(remove(),
            (json{{"changed", true}, {"kept", json::array({(dir / "notes.md").string()})}}));
  EXPECT_EQ(test::read_text(dir / "notes.md"), "mine");
  EXPECT_FALSE(fs::exists(dir / "SKILL.md"));

  // SKILL.md as a link: the link goes, its target stays.
  reset();
  fs::create_symlink(outside_file, dir / "SKILL.md");
  // The link counts as the installed file and is deleted. That leaves the folder empty, so it goes
  // too and nothing is reported as kept.
  EXPECT_EQ(remove(), (json{{"changed", true}, {"kept", json::array()}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(test::read_text(outside_file), ours);

  // A link inside the folder to a folder outside: kept, and nothing behind it is touched.
  reset();
  m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md", ours);
  fs::create_directory_symlink(outside, dir / "shared");
  // SKILL.md goes, but the linked folder is an entry of its own and is kept whole, so the skill
  // folder has to stay as well.
  EXPECT_EQ(remove(),
            (json{{"changed", true}, {"kept", json::array({(dir / "shared").string()})}}));
  EXPECT_TRUE(fs::is_symlink(dir / "shared"));
  EXPECT_EQ(test::read_text(outside / "deep/file.txt"), "precious");

  // The skill folder itself a link: nothing is removed, on either side.
  fs::remove_all(skills);
  // The other cases begin with reset(), which creates the skill folder. Here that name must be
  // free, or creating the link would fail.
  fs::create_directories(skills);
  fs::create_directory_symlink(outside, dir);
  // The one kept path is the link itself, with no listing of what lies behind it.
  EXPECT_EQ(remove(), (json{{"changed", false}, {"kept", json::array({dir.string()})}}));
  EXPECT_EQ(test::read_text(outside_file), ours);
  EXPECT_TRUE(fs::is_symlink(dir));

  // An empty folder without SKILL.md is the install's leftover: it goes.
  reset();
  // changed is true although no file was deleted, because taking away the folder counts as a
  // change.
  EXPECT_EQ(remove(), (json{{"changed", true}, {"kept", json::array()}}));
  EXPECT_FALSE(fs::exists(dir));

  // A folder named SKILL.md is not the install's file.
  reset();
  // Writing a file below SKILL.md makes SKILL.md a folder.
  m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md/inner", "mine");
  EXPECT_EQ(remove(),
            (json{{"changed", false}, {"kept", json::array({(dir / "SKILL.md").string()})}}));
  EXPECT_EQ(test::read_text(dir / "SKILL.md/inner"), "mine");
}

// Only the skill file this program writes is removed: one the user edited, or wrote
// themselves, stays with the folder, and the answer names it.
TEST_F(SetupApiTest, SkillRemovalKeepsASkillFileThatIsNotTheInstalledOne) {
  const std::string ours(*editors::agent_rules::SkillAssets::get("SKILL.md"));
  const fs::path dir = home() / ".claude/skills/lumetra-mcp";
  // The content has to match as a whole. The second case begins with the full installed text and
  // the last is its first half, so comparing a prefix in either direction would wrongly delete one
  // of them.
  const struct {
    const char* name;
    std::string content;
    bool removed;
  } cases[] = {
      {"the installed file", ours, true},
      {"the installed file with the user's notes", ours + "\n## My notes\nuse the staging repo\n",
       false},
      {"the user's own file", "---\nname: lumetra-mcp\n---\n# Mine\n", false},
      {"the installed file cut short", ours.substr(0, ours.size() / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that keeps its file leaves the folder behind, so each round starts from an empty
    // place.
    fs::remove_all(home() / ".claude");
    m_temp.write("home/.claude/skills/lumetra-mcp/SKILL.md", c.content);
    const json answer = body_of(setup_skill_remove(m_state, request_with_id("claude-code")));
    if (c.removed) {
      // An empty kept list goes together with the folder being gone: nothing was left to hold it.
      EXPECT_EQ(answer, (json{{"changed", true}, {"kept", json::array()}}));
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(answer,
                (json{{"changed", false}, {"kept", json::array({(dir / "SKILL.md").string()})}}));
      EXPECT_EQ(test::read_text(dir / "SKILL.md"), c.content);
    }
  }
}

// The page shows the user the answer's error, so a failed rule or skill change must carry the
// system's reason along with the path it names.
TEST_F(SetupApiTest, AFailedRuleOrSkillChangeAnswersTheSystemsReasonOverTheSocket) {
  const testing::RunningDashboard dashboard(m_temp.path() / "install", test::free_port());
  const std::string host = "Host: " + dashboard.host();
  // Creating a folder below a plain file fails with "Not a directory", even for root, whereas a
  // failure built on permissions would not show up when the tests run as root.
  m_temp.write("home/.roo", "a file where the folder should be");
  const auto skill = dashboard.send("POST", "/api/setup/skills/roo-code", {host});
  EXPECT_EQ(skill.status, 500);
  EXPECT_EQ(json::parse(skill.body),
            (json{{"error", "setup_failed"},
                  {"message", fmt::format("cannot create folder {}: Not a directory",
                                          (home() / ".roo/rules/lumetra-mcp").string())}}));

  // Here a folder takes the place of the rule file, so reading it fails with "Is a directory"
  // before anything is written.
  fs::create_directories(home() / ".codex/AGENTS.md");
  const auto rule = dashboard.send("POST", "/api/setup/agent-rules/codex", {host});
  EXPECT_EQ(rule.status, 500);
  EXPECT_EQ(json::parse(rule.body),
            (json{{"error", "setup_failed"},
                  {"message", fmt::format("cannot read {}: Is a directory",
                                          (home() / ".codex/AGENTS.md").string())}}));
}

TEST(SetupOp, MapsOutcomesAndAThrownFault) {
  // An empty optional stands for an id that matched nothing and becomes the 404.
  const auto none = [] { return SetupOutcome(std::optional<SetupChange>()); };
  EXPECT_EQ(setup_op(none).status, 404);
  const auto failing = [] {
    return SetupOutcome(std::unexpected(Error("inner cause").context("outer text")));
  };
  const Answer with_causes = setup_op(failing);
  EXPECT_EQ(with_causes.status, 500);
  // The causes are joined from the outermost inwards, as "outer text: inner cause". The service
  // endpoints differ, as service_op answers with the outermost text alone.
  EXPECT_EQ(with_causes.body, R"({"error":"setup_failed","message":"outer text: inner cause"})");
  // The return type is spelled out because a lambda that just throws would be deduced to return
  // void. The text "boom" must not reach the answer, which carries a fixed message instead.
  const Answer thrown = setup_op([]() -> SetupOutcome { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.body, R"({"error":"internal_error","message":"setup task panicked"})");
}

} // namespace
} // namespace lumetra::dashboard
