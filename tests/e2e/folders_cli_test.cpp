// The application-data folder that editors and agents keep their settings in, through the
// built binary: `setup ides list`, `setup rules list` and the dashboard's GET /api/setup find
// the same files under the one folder rule, whichever variables name it.

#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/served_dashboard.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

struct FolderCase {
  const char* name;
  std::optional<std::string> app_data; // APPDATA, relative to the case's folder
  std::optional<std::string> xdg;      // XDG_CONFIG_HOME; absolute when it starts with "/"
  std::string expected;                // the application-data folder, relative to the case's
};

const FolderCase k_cases[] = {
    {"APPDATA set", "appdata", "/xdg", "appdata"},
    {"XDG_CONFIG_HOME absolute", std::nullopt, "/xdg", "xdg"},
    {"XDG_CONFIG_HOME relative", std::nullopt, "rel/xdg", "home/.config"},
    {"neither", std::nullopt, std::nullopt, "home/.config"},
};

// A file that names the service on `port` in the form of each editor row.
struct Placed {
  const char* id;
  const char* file; // below the application-data folder
  const char* text; // {} stands for the URL
};

const Placed k_placed[] = {
    {"cursor", "Cursor/User/mcp.json", R"({{"mcpServers": {{"lumetra": {{"url": "{}"}}}}}})"},
    {"vscode", "Code/User/mcp.json",
     R"({{"servers": {{"lumetra": {{"type": "http", "url": "{}"}}}}}})"},
    {"claude-desktop", "Claude/claude_desktop_config.json",
     R"({{"mcpServers": {{"lumetra": {{"command": "npx", "args": ["-y", "mcp-remote", "{}"]}}}}}})"},
};

class AppDataFolderTest : public TempDirTest {
protected:
  // The environment of one case; the case's folder is `root`.
  static Env env_of(const FolderCase& c, const fs::path& root) {
    Env env = PrivateInstall(root).env({{"PATH", "/usr/bin:/bin"}});
    if (c.app_data) {
      env["APPDATA"] = (root / *c.app_data).string();
    }
    if (c.xdg) {
      env["XDG_CONFIG_HOME"] =
          c.xdg->starts_with("/") ? (root / c.xdg->substr(1)).string() : *c.xdg;
    }
    return env;
  }

  // Puts every file of `k_placed` (URL port 8601, 8602, ...), the JetBrains folder and the
  // devin rule file below `folder`.
  void place(const fs::path& folder, int first_port) const {
    int port = first_port;
    for (const Placed& p : k_placed) {
      m_temp.write(fs::relative(folder / p.file, m_temp.path()).string(),
                   fmt::format(fmt::runtime(p.text), fmt::format("http://127.0.0.1:{}", port++)));
    }
    fs::create_directories(folder / "JetBrains");
    m_temp.write(fs::relative(folder / "devin" / "AGENTS.md", m_temp.path()).string(),
                 "# MCP-First Discovery Policy (Lumetra)\n");
  }

  static json setup_answer(const RunOptions& base) {
    ServedDashboard server(base);
    EXPECT_TRUE(server.wait_until_ready());
    const auto got = server.client().Get("/api/setup");
    EXPECT_TRUE(got && got->status == 200);
    return got ? json::parse(got->body, nullptr, false) : json();
  }

  static json row_of(const json& rows, std::string_view id) {
    for (const json& row : rows) {
      if (row.value("id", "") == id) {
        return row;
      }
    }
    return json();
  }
};

TEST_F(AppDataFolderTest, EveryFrontEndFindsTheFilesUnderTheOneFolderRule) {
  for (const FolderCase& c : k_cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = m_temp.path() / c.name;
    const fs::path expected = root / c.expected;
    fs::create_directories(root / "home");
    fs::create_directories(root / "project");
    place(expected, 8601);
    // A relative XDG_CONFIG_HOME would lead here from the working folder: it is ignored.
    place(root / "project" / "rel" / "xdg", 9601);
    RunOptions options{.env = env_of(c, root), .unset = {"USERPROFILE"}, .cwd = root / "project"};
    if (!c.app_data) {
      options.unset.emplace_back("APPDATA");
    }
    if (!c.xdg) {
      options.unset.emplace_back("XDG_CONFIG_HOME");
    }

    options.args = {"setup", "ides", "list"};
    const RunResult ides = run_lumetra(options);
    EXPECT_EQ(ides.exit_code, 0) << ides.err;
    EXPECT_THAT(ides.out, HasSubstr("\n  cursor           true       true         "
                                    "http://127.0.0.1:8601  (not the service's address, "
                                    "http://127.0.0.1:8585)\n"));
    EXPECT_THAT(ides.out, HasSubstr("\n  claude-desktop   true       true         "
                                    "http://127.0.0.1:8603  (not the service's address, "
                                    "http://127.0.0.1:8585)\n"));
    EXPECT_THAT(ides.out, HasSubstr("\n  vscode           true       true         "
                                    "http://127.0.0.1:8602  (not the service's address, "
                                    "http://127.0.0.1:8585)\n"));
    EXPECT_THAT(ides.out, HasSubstr("\n  jetbrains        true       false        -\n"));

    options.args = {"setup", "rules", "list"};
    const RunResult rules = run_lumetra(options);
    EXPECT_EQ(rules.exit_code, 0) << rules.err;
    EXPECT_THAT(
        rules.out,
        HasSubstr("\n  devin      true       true         Devin (~/.config/devin/AGENTS.md)\n"));

    const json setup = setup_answer(options);
    int port = 8601;
    for (const Placed& p : k_placed) {
      const json row = row_of(setup["ides"], p.id);
      EXPECT_EQ(row["configPath"], (expected / p.file).string()) << p.id;
      EXPECT_EQ(row["configuredUrl"], fmt::format("http://127.0.0.1:{}", port++)) << p.id;
    }
    EXPECT_EQ(row_of(setup["ides"], "jetbrains")["manual"], true);
    const json devin = row_of(setup["agentRules"], "devin");
    EXPECT_EQ(devin["path"], (expected / "devin" / "AGENTS.md").string());
    EXPECT_EQ(devin["configured"], true);
  }
}

} // namespace
} // namespace lumetra::test
