// The table of known locations and discovery over it: which row wins, detect folders,
// manual rows, one harness per id.

#include "editors/ide_config.hpp"
#include "editors_fixture.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace lumetra::editors {
namespace {

namespace ic = ide_config;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// An entry names the service when its URL names the same server as a URL does, however it is
// spelled.
TEST(ServerUrl, TwoSpellingsOfOneServerAreTheSame) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8585", "http://127.0.0.1:8585", true},
      {"http://127.0.0.1:8585/", "http://127.0.0.1:8585", true},
      {"http://localhost:8585", "http://127.0.0.1:8585", true},
      {"http://[::1]:8585/", "http://127.0.0.1:8585", true},
      {"HTTP://LocalHost:8585", "http://127.0.0.1:8585", true},
      {"http://127.0.0.1:08585", "http://127.0.0.1:8585", true},
      {"http://example.com", "http://example.com:80/", true},
      {"https://example.com", "https://example.com:443", true},
      {"http://127.0.0.1:8585/mcp/", "http://127.0.0.1:8585/mcp", true},
      {"http://127.0.0.1:8585/mcp", "http://127.0.0.1:8585", false},
      {"http://127.0.0.1:8585/MCP", "http://127.0.0.1:8585/mcp", false},
      {"http://127.0.0.1:9000", "http://127.0.0.1:8585", false},
      {"https://127.0.0.1:8585", "http://127.0.0.1:8585", false},
      {"http://127.0.0.2:8585", "http://127.0.0.1:8585", false},
      {"http://127.0.0.1:8585?x=1", "http://127.0.0.1:8585", false},
      {"http://user@127.0.0.1:8585", "http://127.0.0.1:8585", false},
      {"http://127.0.0.1:85x5", "http://127.0.0.1:8585", false},
      {"127.0.0.1:8585", "http://127.0.0.1:8585", false},
      {"", "http://127.0.0.1:8585", false},
  };
  // Each pair runs both ways round, since the answer must not depend on which side holds the odd
  // spelling.
  for (const auto& c : cases) {
    EXPECT_EQ(ic::same_server_url(c.a, c.b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(ic::same_server_url(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

// The table on the folders /p, /h and /a, one line per row:
// "<id> <style> <file> <detect folder> <section> <url key> <transport>".
TEST(CandidateTable, EveryRowInOrder) {
  // The order matters: rows of one id stand together, and discovery goes by this order when it
  // picks among them. "-" stands for an empty or absent field. The three claude-code rows share
  // one detect folder, while the two cursor rows have one each.
  const char* const golden[] = {
      "cursor Json /h/.cursor/mcp.json /h/.cursor mcpServers url -",
      "cursor Json /a/Cursor/User/mcp.json /a/Cursor/User mcpServers url -",
      "windsurf Json /h/.codeium/windsurf/mcp_config.json /h/.codeium/windsurf mcpServers "
      "serverUrl -",
      "claude-code Json /p/.mcp.json /h/.claude mcpServers url http",
      "claude-code Json /h/.claude.json /h/.claude mcpServers url http",
      "claude-code Json /h/.claude/mcp.json /h/.claude mcpServers url http",
      "claude-desktop JsonBridge /a/Claude/claude_desktop_config.json /a/Claude mcpServers - -",
      "warp Json /h/.warp/.mcp.json /h/.warp mcpServers url -",
      "warp Json /h/.warp/mcp.json /h/.warp mcpServers url -",
      "warp Json /h/.local/state/warp-terminal/.mcp.json /h/.local/state/warp-terminal mcpServers "
      "url -",
      "warp Json /a/Warp/mcp.json /a/Warp mcpServers url -",
      "cline Json /h/.cline/mcp.json /h/.cline mcpServers url -",
      "roo-code Json /h/.roo-code/mcp.json /h/.roo-code mcpServers url -",
      "antigravity Json /h/.gemini/settings.json /h/.gemini mcpServers serverUrl -",
      "antigravity Json /h/.gemini/config/mcp_config.json /h/.gemini/config mcpServers serverUrl -",
      "devin Json /p/.devin/config.json /p/.devin mcpServers serverUrl -",
      "devin Json /h/.devin/config.json /h/.devin mcpServers serverUrl -",
      "trae Json /h/.trae/mcp.json /h/.trae mcpServers url -",
      "trae Json /a/Trae/mcp.json /a/Trae mcpServers url -",
      "factory Json /h/.factory/mcp.json /h/.factory mcpServers url -",
      "openclaw Json /h/.openclaw/mcp.json /h/.openclaw mcpServers url -",
      "qodo Json /h/.qodo/mcp.json /h/.qodo mcpServers url -",
      "vscode JsonVsCode /p/.vscode/mcp.json /p/.vscode servers url -",
      "vscode JsonVsCode /a/Code/User/mcp.json /a/Code/User servers url -",
      "zed Zed /h/.config/zed/settings.json /h/.config/zed - - -",
      "zed Zed /p/.zed/settings.json /p/.zed - - -",
      "codex Toml /h/.codex/config.toml /h/.codex - - -",
      "codex Toml /a/Codex/config.toml /a/Codex - - -",
      "continue Yaml /h/.continue/config.yaml /h/.continue - - -",
      "hermes Hermes /h/.hermes/config.yaml /h/.hermes - - -",
      "jetbrains Manual - /a/JetBrains - - -",
      "neovim Manual - /h/.config/nvim - - -",
      "helix Manual - /h/.config/helix - - -",
      "emacs Manual - /h/.emacs.d - - -",
  };
  auto or_dash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  std::vector<std::string> rows;
  for (const ic::Candidate& c : ic::candidate_configs("/p", "/h", "/a")) {
    rows.push_back(c.id + " " + std::string(ic::config_type_name(c.config_type)) + " " +
                   or_dash(c.config_path.string()) + " " + c.detect_dir.string() + " " +
                   or_dash(c.section_key) + " " + c.url_key.value_or("-") + " " +
                   c.transport_type.value_or("-"));
    // Checked in both directions: a Manual row must give steps, and a row with a config file must
    // give none.
    EXPECT_EQ(ic::manual_steps(c, 8585).has_value(), c.config_type == ic::ConfigType::Manual)
        << c.id;
  }
  EXPECT_EQ(rows, std::vector<std::string>(std::begin(golden), std::end(golden)));
  // The port goes in as plain digits with no slash after it; 0 and 65535 are the ends of the
  // 16-bit range and are neither refused nor replaced.
  EXPECT_EQ(ic::lumetra_server_url(8585), "http://127.0.0.1:8585");
  EXPECT_EQ(ic::lumetra_server_url(0), "http://127.0.0.1:0");
  EXPECT_EQ(ic::lumetra_server_url(65535), "http://127.0.0.1:65535");
}

TEST(CandidateTable, ManualInstructionLines) {
  std::map<std::string, std::vector<std::string>> steps;
  for (const ic::Candidate& c : ic::candidate_configs("/p", "/h", "/a")) {
    if (auto lines = ic::manual_steps(c, 8585)) {
      steps[c.id] = std::move(*lines);
    }
  }
  // Stops here on a missing id, as operator[] on the map would otherwise add an empty list and the
  // index checks below would read past its end.
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ(steps["jetbrains"].size(), 8U);
  EXPECT_EQ(steps["jetbrains"][3],
            R"(   {"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}}})");
  EXPECT_EQ(steps["jetbrains"][4],
            "4. Click OK, then Apply \u2014 a green status light confirms connection.");
  EXPECT_EQ(steps["jetbrains"][5], "");
  EXPECT_THAT(steps["neovim"],
              ElementsAre("  To configure Lumetra in Neovim via mcphub.nvim:",
                          "  1. In your mcphub.nvim configuration, add to servers:",
                          R"(     lumetra = { url = "http://127.0.0.1:8585" })",
                          "  2. Run :MCPHub to start the connection."));
  EXPECT_THAT(
      steps["helix"],
      ElementsAre("  To configure Lumetra in Helix:", "  1. Add to ~/.config/helix/config.toml:",
                  "     [editor.mcp.servers.lumetra]", R"(     url = "http://127.0.0.1:8585")"));
  EXPECT_THAT(
      steps["emacs"],
      ElementsAre("  To configure Lumetra in Emacs using mcp.el:", "  1. Add to your init.el:",
                  "     (use-package mcp",
                  R"(       :config (mcp-connect-http "lumetra" "http://127.0.0.1:8585")))"));
}

// The three root folders are paths under one temporary folder and are not created here, so each
// test decides what is on the disk before it calls discover().
class Discovery : public test::TempDirTest {
protected:
  fs::path project() const { return m_temp.path() / "project"; }
  fs::path home() const { return m_temp.path() / "home"; }
  fs::path app_data() const { return m_temp.path() / "appdata"; }
  std::vector<ic::Harness> discover() const {
    return ic::discover_harnesses(project(), home(), app_data());
  }
  // Writes a file at an absolute path below the temporary folder. m_temp.write is given the path
  // relative to that folder, hence the conversion; the parent folders are made first. The default
  // content is an empty JSON object, a config without any entry.
  void touch(const fs::path& path, std::string_view content = "{}") const {
    fs::create_directories(path.parent_path());
    m_temp.write(fs::relative(path, m_temp.path()).string(), content);
  }
  static std::vector<std::string> ids(const std::vector<ic::Harness>& found) {
    std::vector<std::string> out;
    for (const auto& h : found) {
      out.push_back(h.candidate.id);
    }
    return out;
  }
};

TEST_F(Discovery, NothingInstalledGivesNothing) {
  EXPECT_TRUE(discover().empty());
  // Empty home and app-data folders are no sign of an editor; a row needs its own file or its
  // detect folder below them.
  fs::create_directories(home());
  fs::create_directories(app_data());
  EXPECT_TRUE(discover().empty());
}

// Which row of an id wins: the first whose file exists, else the first whose detect folder
// exists, in table order.
TEST_F(Discovery, WhichRowWins) {
  struct Case {
    const char* name;
    std::vector<std::string> files;   // relative to the temp folder
    std::vector<std::string> folders; // relative to the temp folder
    const char* id;
    const char* want; // relative to the temp folder; "" for no harness
  };
  const Case cases[] = {
      {"both cursor files: the home one",
       {"home/.cursor/mcp.json", "appdata/Cursor/User/mcp.json"},
       {},
       "cursor",
       "home/.cursor/mcp.json"},
      {"only the app-data cursor file",
       {"appdata/Cursor/User/mcp.json"},
       {},
       "cursor",
       "appdata/Cursor/User/mcp.json"},
      {"cursor folder without file",
       {},
       {"appdata/Cursor/User"},
       "cursor",
       "appdata/Cursor/User/mcp.json"},
      {"a file beats an earlier detect folder",
       {"appdata/Cursor/User/mcp.json"},
       {"home/.cursor"},
       "cursor",
       "appdata/Cursor/User/mcp.json"},
      {".claude folder only: the project file",
       {},
       {"home/.claude"},
       "claude-code",
       "project/.mcp.json"},
      {".claude.json exists",
       {"home/.claude.json"},
       {"home/.claude"},
       "claude-code",
       "home/.claude.json"},
      {".claude.json without the folder",
       {"home/.claude.json"},
       {},
       "claude-code",
       "home/.claude.json"},
      {"warp detect folder", {}, {"home/.warp"}, "warp", "home/.warp/.mcp.json"},
      {"warp second file", {"home/.warp/mcp.json"}, {}, "warp", "home/.warp/mcp.json"},
      {"vscode project file",
       {"project/.vscode/mcp.json", "appdata/Code/User/mcp.json"},
       {},
       "vscode",
       "project/.vscode/mcp.json"},
      {"zed project file when the home one is missing",
       {"project/.zed/settings.json"},
       {"home/.config/zed"},
       "zed",
       "project/.zed/settings.json"},
      {"codex app-data file",
       {"appdata/Codex/config.toml"},
       {},
       "codex",
       "appdata/Codex/config.toml"},
      {"no cline location", {}, {"home/.clin"}, "cline", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A location left from the case before could win in this one. remove_all accepts a missing
    // folder without an error.
    fs::remove_all(project());
    fs::remove_all(home());
    fs::remove_all(app_data());
    for (const auto& file : c.files) {
      // touch also makes the file's parent, which for many rows is the detect folder. For
      // home/.claude.json it is not, and there the file alone is enough.
      touch(m_temp.path() / file);
    }
    for (const auto& folder : c.folders) {
      fs::create_directories(m_temp.path() / folder);
    }
    const auto found = discover();
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const ic::Harness& h) { return h.candidate.id == c.id; });
    if (std::string(c.want).empty()) {
      EXPECT_EQ(it, found.end());
      continue;
    }
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->candidate.config_path, m_temp.path() / c.want);
    // installed is true for a bare folder as well. Neither a missing file nor the "{}" written by
    // touch holds an entry, not even in the codex file, where "{}" is not TOML, so has_lumetra
    // stays false.
    EXPECT_TRUE(it->installed);
    EXPECT_FALSE(it->has_lumetra);
  }
}

TEST_F(Discovery, ADanglingLinkCountsAsPresent) {
  fs::create_directories(home() / ".cline");
  // The link's target does not exist, so opening the file through it fails. Discovery must still
  // return the row, without an entry, instead of dropping it or throwing.
  fs::create_symlink(m_temp.path() / "nowhere", home() / ".cline" / "mcp.json");
  const auto found = discover();
  ASSERT_THAT(ids(found), ElementsAre("cline"));
  EXPECT_FALSE(found[0].has_lumetra);
}

TEST_F(Discovery, ManualRowsNeedTheirFolder) {
  fs::create_directories(home() / ".config" / "helix");
  auto found = discover();
  ASSERT_THAT(ids(found), ElementsAre("helix"));
  EXPECT_EQ(found[0].candidate.config_type, ic::ConfigType::Manual);
  // A Manual row has no file to read, so its path, section key, URL key and transport are all
  // unset, and there is no config in which an entry could be found.
  EXPECT_TRUE(found[0].candidate.config_path.empty());
  EXPECT_TRUE(found[0].candidate.section_key.empty());
  EXPECT_FALSE(found[0].candidate.url_key || found[0].candidate.transport_type ||
               found[0].configured_url || found[0].entry_type);
  EXPECT_FALSE(found[0].has_lumetra);
  EXPECT_EQ(ic::manual_steps(found[0].candidate, 8585)->size(), 4U);

  // Made after the helix folder yet listed before it: the order comes from the table, not from the
  // disk. From here on found[0] is the jetbrains row.
  fs::create_directories(app_data() / "JetBrains");
  found = discover();
  ASSERT_THAT(ids(found), ElementsAre("jetbrains", "helix"));
  EXPECT_EQ(ic::manual_steps(found[0].candidate, 8585)->size(), 8U);
  EXPECT_EQ((*ic::manual_steps(found[0].candidate, 8585))[5], "");
}

// Every location present at once: one harness per id, in table order of the ids.
TEST_F(Discovery, OneHarnessPerIdInTableOrder) {
  for (const ic::Candidate& c : ic::candidate_configs(project(), home(), app_data())) {
    // Manual rows have an empty path and are present through their folder; the other rows get an
    // empty file, which is enough to count.
    if (c.config_path.empty()) {
      fs::create_directories(c.detect_dir);
    } else {
      touch(c.config_path, "");
    }
  }
  // The 34 rows shrink to 22 ids: the four warp files, for one, give a single harness.
  EXPECT_THAT(ids(discover()),
              ElementsAre("cursor", "windsurf", "claude-code", "claude-desktop", "warp", "cline",
                          "roo-code", "antigravity", "devin", "trae", "factory", "openclaw", "qodo",
                          "vscode", "zed", "codex", "continue", "hermes", "jetbrains", "neovim",
                          "helix", "emacs"));
}

// The dashboard passes the home folder as the project folder: the project rows resolve
// under it.
TEST_F(Discovery, ProjectRowsUnderTheHomeFolderForTheDashboard) {
  // The vscode row meant for the project resolves below home. Its entry sits under "servers", the
  // section key of that row, and must be recognized there.
  touch(home() / ".vscode" / "mcp.json",
        R"({"servers": {"lumetra": {"type": "http", "url": "http://127.0.0.1:8585"}}})");
  // With project and home the same, both devin rows name this one file, and it still gives one
  // harness.
  touch(home() / ".devin" / "config.json");
  const auto found = ic::discover_harnesses(home(), home(), app_data());
  ASSERT_THAT(ids(found), ElementsAre("devin", "vscode"));
  EXPECT_EQ(found[0].candidate.config_path, home() / ".devin" / "config.json");
  EXPECT_EQ(found[1].candidate.config_path, home() / ".vscode" / "mcp.json");
  EXPECT_TRUE(found[1].has_lumetra);
  EXPECT_EQ(found[1].configured_url, "http://127.0.0.1:8585");
}

// The text styles' presence and URL tests through discovery.
TEST_F(Discovery, TextStylePresenceAndUrl) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool present;
    std::optional<std::string> url;
  };
  const std::nullopt_t none = std::nullopt;
  // Some cases mark the limits. A header behind # is no entry, and one byte that is not UTF-8
  // makes the whole TOML file count as without one. In the list form of YAML an item ends where
  // the next "- name:" begins, so a URL below the item named other is not taken for lumetra, which
  // is present without a URL. Hermes files use a map keyed by name instead of a list.
  const Case cases[] = {
      {"toml", ".codex/config.toml", "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:9000\"\n",
       true, "http://127.0.0.1:9000"},
      {"toml header with blanks", ".codex/config.toml",
       "[ mcp_servers.lumetra ]\nurl = \"http://x\"\n", true, "http://x"},
      {"toml literal string", ".codex/config.toml", "[mcp_servers.lumetra]\nurl = 'http://l'\n",
       true, "http://l"},
      {"toml dotted keys", ".codex/config.toml", "mcp_servers.lumetra.url = \"http://d\"\n", true,
       "http://d"},
      {"toml only in a comment", ".codex/config.toml", "# [mcp_servers.lumetra]\n", false, none},
      {"toml not utf-8", ".codex/config.toml", "[mcp_servers.lumetra]\nurl = \"\xff\"\n", false,
       none},
      {"yaml", ".continue/config.yaml",
       "mcpServers:\n  - name: lumetra\n    type: streamable-http\n    url: "
       "\"http://127.0.0.1:8585\"\n",
       true, "http://127.0.0.1:8585"},
      {"yaml unquoted with blanks", ".continue/config.yaml",
       "mcpServers:\n  - name: lumetra\n    url:   http://u   \n", true, "http://u"},
      {"yaml quoted name", ".continue/config.yaml",
       "mcpServers:\n  - name: \"lumetra\"\n    url: \"http://q\"\n", true, "http://q"},
      {"yaml single-quoted name", ".continue/config.yaml", "mcpServers:\n  - name: 'lumetra'\n",
       true, none},
      {"yaml url of the next item is not ours", ".continue/config.yaml",
       "mcpServers:\n  - name: lumetra\n  - name: other\n    url: http://o\n", true, none},
      {"hermes", ".hermes/config.yaml", "mcp_servers:\n  lumetra:\n    url: \"http://h\"\n", true,
       "http://h"},
      {"hermes crlf", ".hermes/config.yaml", "mcp_servers:\r\n  lumetra:\r\n    url: http://h\r\n",
       true, "http://h"},
      {"hermes folder at the path", ".hermes/config.yaml/", "", false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every file of this table lies under home, so clearing home leaves just the one location of
    // the case, and the size check below can ask for exactly one harness.
    fs::remove_all(home());
    const std::string file = c.file;
    // A trailing slash marks a folder where the config file should be: the row is found, but there
    // is no text to read an entry from.
    if (file.ends_with('/')) {
      fs::create_directories(home() / file);
    } else {
      touch(home() / file, c.text);
    }
    const auto found = discover();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].has_lumetra, c.present);
    EXPECT_EQ(found[0].configured_url, c.url);
    // The first yaml case writes a type into its entry, and the text styles still leave entry_type
    // unset.
    EXPECT_EQ(found[0].entry_type, std::nullopt);
  }
}

} // namespace
} // namespace lumetra::editors
