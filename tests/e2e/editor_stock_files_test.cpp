// Each editor's configuration file as that editor writes it (its other settings and servers,
// comments where it allows them, its indentation and line breaks, an entry of ours with the
// user's own members), through the built binary: configure, configure again, list and remove.
// Only our entry's bytes change, the second configure changes nothing, remove gives the file
// back byte for byte, and every result reads with a parser as strict as the editor's.

#include "editor_files_fixture.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where a format keeps the server entries, and how the parsed document names ours.
enum class Place { Section, TomlTable, YamlList, YamlMapping };

struct StockFile {
  const char* id;
  std::string label;
  std::string file;   // under the home folder, which is also the current folder
  std::string format; // the strict parser: json, jsonc, toml or yaml
  Place place;
  std::string section;               // the JSON member holding the entries
  std::optional<std::string> before; // none: no file yet (its folder is there)
  std::string configured;            // the file after configure
  json entry;                        // our entry as the strict parser reads it then
  // The file after remove: none gives `before` back (none there either when it was not there).
  std::optional<std::string> removed = std::nullopt;
  // Remove leaves nothing but the empty section and object around our entry, so the file goes.
  bool gone = false;
  bool project_file = false; // a project-relative row
};

void PrintTo(const StockFile& row, std::ostream* os) {
  *os << row.id;
}

const std::string k_entry_url = "\"url\": \"" + k_url + "\"";

// ---- the rows -------------------------------------------------------------------------------

// Two spaces, other servers, unicode and escapes, numbers in the forms people write them.
StockFile cursor() {
  const std::string head =
      "{\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": \"npx\",\n"
      "      \"args\": [\"-y\", \"@modelcontextprotocol/server-github\"],\n"
      "      \"env\": {\"TOKEN\": \"caf\\u00e9 \\\"q\\\" \\\\ \\/\"}\n"
      "    },\n    \"docs\": {\n      \"url\": \"https://docs.example/mcp\",\n"
      "      \"headers\": {\"X-Note\": \"日本語 ✓\"}\n    }";
  const std::string tail = "\n  },\n  \"ratio\": 1.50,\n  \"limit\": 1e2,\n  \"zero\": -0\n}\n";
  return {
      "cursor",           "Cursor",
      ".cursor/mcp.json", "json",
      Place::Section,     "mcpServers",
      head + tail,        head + ",\n    \"lumetra\": {\n      " + k_entry_url + "\n    }" + tail,
      {{"url", k_url}}};
}

// Our entry on another port with the user's own member: only the URL changes.
StockFile windsurf() {
  const std::string before =
      "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"serverUrl\": "
      "\"http://127.0.0.1:9000\",\n"
      "      \"disabledTools\": [\"lumetra_modify_files\"]\n    },\n    \"search\": {\n"
      "      \"serverUrl\": \"https://search.example/mcp\"\n    }\n  }\n}\n";
  std::string configured = before;
  configured.replace(configured.find("http://127.0.0.1:9000"), 21, k_url);
  return {"windsurf",
          "Windsurf",
          ".codeium/windsurf/mcp_config.json",
          "json",
          Place::Section,
          "mcpServers",
          before,
          configured,
          {{"serverUrl", k_url}, {"disabledTools", {"lumetra_modify_files"}}},
          "{\n  \"mcpServers\": {\n    \"search\": {\n"
          "      \"serverUrl\": \"https://search.example/mcp\"\n    }\n  }\n}\n"};
}

// As the editor writes its state file: two spaces, no final line break, per-project servers.
StockFile claude_code() {
  const std::string head =
      "{\n  \"numStartups\": 42,\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"notes\": {\n"
      "      \"type\": \"stdio\",\n      \"command\": \"node\",\n      \"args\": [\"notes.js\"],\n"
      "      \"env\": {}\n    }";
  const std::string tail = "\n  },\n  \"projects\": {\n    \"/home/u/src/app\": {\n"
                           "      \"allowedTools\": [],\n      \"mcpServers\": {},\n"
                           "      \"lastCost\": 0.0123\n    }\n  }\n}";
  return {"claude-code",
          "Claude Code",
          ".claude.json",
          "json",
          Place::Section,
          "mcpServers",
          head + tail,
          head + ",\n    \"lumetra\": {\n      \"type\": \"http\",\n      " + k_entry_url +
              "\n    }" + tail,
          {{"type", "http"}, {"url", k_url}}};
}

// Line breaks of two bytes, and settings beside the servers.
StockFile claude_desktop() {
  const std::string head =
      "{\r\n  \"mcpServers\": {\r\n    \"fs\": {\r\n      \"command\": \"npx\","
      "\r\n      \"args\": [\"-y\", \"@modelcontextprotocol/server-filesystem\", "
      "\"/home/u\"]\r\n    }";
  const std::string tail = "\r\n  },\r\n  \"preferences\": {\r\n    \"quickEntryShortcut\": "
                           "\"off\"\r\n  }\r\n}\r\n";
  const std::string ours = ",\r\n    \"lumetra\": {\r\n      \"args\": [\r\n        \"-y\",\r\n"
                           "        \"mcp-remote\",\r\n        \"" +
                           k_url +
                           "\",\r\n        \"--allow-http\"\r\n      ],\r\n      \"command\": "
                           "\"npx\"\r\n    }";
  return {"claude-desktop",
          "Claude Desktop",
          ".config/Claude/claude_desktop_config.json",
          "json",
          Place::Section,
          "mcpServers",
          head + tail,
          head + ours + tail,
          {{"command", "npx"}, {"args", {"-y", "mcp-remote", k_url, "--allow-http"}}}};
}

// Four spaces, our entry in the bridge form with the user's own member: the bridge goes, the
// URL comes, the member stays.
StockFile warp() {
  const std::string head = "{\n    \"mcpServers\": {\n        \"lumetra\": {\n";
  const std::string tail = "\n        }\n    }\n}\n";
  return {"warp",
          "Warp",
          ".warp/.mcp.json",
          "json",
          Place::Section,
          "mcpServers",
          head +
              "            \"command\": \"npx\",\n            \"args\": [\"-y\", \"mcp-remote\", "
              "\"http://127.0.0.1:9000\"],\n            \"env\": {\"NODE_NO_WARNINGS\": \"1\"}" +
              tail,
          head + "            \"env\": {\"NODE_NO_WARNINGS\": \"1\"},\n            " + k_entry_url +
              tail,
          {{"env", {{"NODE_NO_WARNINGS", "1"}}}, {"url", k_url}},
          std::nullopt,
          true};
}

// The user's approvals, time limit and switch in our entry stay as they are.
StockFile cline() {
  const std::string before =
      "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": \"http://127.0.0.1:9000\",\n"
      "      \"alwaysAllow\": [\"ask_lumetra\"],\n      \"timeout\": 120,\n"
      "      \"disabled\": false\n    }\n  }\n}\n";
  std::string configured = before;
  configured.replace(configured.find("http://127.0.0.1:9000"), 21, k_url);
  return {"cline",
          "Cline",
          ".cline/mcp.json",
          "json",
          Place::Section,
          "mcpServers",
          before,
          configured,
          {{"url", k_url}, {"alwaysAllow", {"ask_lumetra"}}, {"timeout", 120}, {"disabled", false}},
          std::nullopt,
          true};
}

// Tabs; a server the user switched off stays off.
StockFile roo_code() {
  const std::string before = "{\n\t\"mcpServers\": {\n\t\t\"lumetra\": {\n\t\t\t\"url\": "
                             "\"http://localhost:9000/\",\n\t\t\t\"disabled\": true\n\t\t},\n"
                             "\t\t\"other\": {\n\t\t\t\"url\": \"http://o\"\n\t\t}\n\t}\n}\n";
  std::string configured = before;
  configured.replace(configured.find("http://localhost:9000/"), 22, k_url);
  return {"roo-code",
          "Roo Code",
          ".roo-code/mcp.json",
          "json",
          Place::Section,
          "mcpServers",
          before,
          configured,
          {{"url", k_url}, {"disabled", true}},
          "{\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"url\": \"http://o\"\n\t\t}\n\t}\n}\n"};
}

// Settings without a server section: the section comes and goes with our entry.
StockFile antigravity() {
  const std::string head =
      "{\n  \"theme\": \"Default\",\n  \"selectedAuthType\": \"oauth-personal\"";
  return {"antigravity",
          "Antigravity",
          ".gemini/settings.json",
          "json",
          Place::Section,
          "mcpServers",
          head + "\n}\n",
          head + ",\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"serverUrl\": \"" + k_url +
              "\"\n    }\n  }\n}\n",
          {{"serverUrl", k_url}}};
}

// Four spaces, no final line break; a project's file.
StockFile devin() {
  const std::string head =
      "{\n    \"mcpServers\": {\n        \"wiki\": {\n            \"serverUrl\": "
      "\"https://wiki.example/sse\"\n        }";
  const std::string tail = "\n    }\n}";
  StockFile row{"devin",
                "Devin",
                ".devin/config.json",
                "json",
                Place::Section,
                "mcpServers",
                head + tail,
                head + ",\n        \"lumetra\": {\n            \"serverUrl\": \"" + k_url +
                    "\"\n        }" + tail,
                {{"serverUrl", k_url}}};
  row.project_file = true;
  return row;
}

// All on one line, as a program that writes JSON compactly leaves it.
StockFile trae() {
  const std::string head = "{\"mcpServers\":{\"x\":{\"url\":\"http://x\"}";
  return {"trae",           "Trae",
          ".trae/mcp.json", "json",
          Place::Section,   "mcpServers",
          head + "}}",      head + ", \"lumetra\": {" + k_entry_url + "}}}",
          {{"url", k_url}}};
}

// Line breaks of two bytes; our entry written with another name for the same address.
StockFile factory() {
  const std::string before = "{\r\n  \"mcpServers\": {\r\n    \"lumetra\": {\r\n      \"url\": "
                             "\"http://localhost:8585/\"\r\n    }\r\n  }\r\n}\r\n";
  return {"factory",
          "Factory Droid",
          ".factory/mcp.json",
          "json",
          Place::Section,
          "mcpServers",
          before,
          before,
          {{"url", "http://localhost:8585/"}},
          std::nullopt,
          true};
}

// The file is not there yet (the editor made only its folder).
StockFile qodo() {
  return {"qodo",
          "Qodo",
          ".qodo/mcp.json",
          "json",
          Place::Section,
          "mcpServers",
          std::nullopt,
          "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      " + k_entry_url + "\n    }\n  }\n}\n",
          {{"url", k_url}}};
}

// A server written on one line among lines of their own, and no final line break.
StockFile openclaw() {
  return {
      "openclaw",
      "OpenClaw",
      ".openclaw/mcp.json",
      "json",
      Place::Section,
      "mcpServers",
      "{\n  \"mcpServers\": {\n    \"calendar\": {\"url\": \"https://cal.example/mcp\"}\n  }\n}",
      "{\n  \"mcpServers\": {\n    \"calendar\": {\"url\": \"https://cal.example/mcp\"},\n"
      "    \"lumetra\": {\n      " +
          k_entry_url + "\n    }\n  }\n}",
      {{"url", k_url}}};
}

// Tabs, comments and trailing commas, as the editor writes and allows them.
StockFile vscode() {
  const std::string head =
      "// Servers for the chat\n{\n\t\"servers\": {\n\t\t// my own\n"
      "\t\t\"mine\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t\"command\": \"mine\",\n"
      "\t\t\t\"args\": [],\n\t\t},";
  const std::string tail = "\n\t},\n\t\"inputs\": [],\n}\n";
  return {"vscode",
          "VS Code",
          ".config/Code/User/mcp.json",
          "jsonc",
          Place::Section,
          "servers",
          head + tail,
          head + "\n\t\t\"lumetra\": {\n\t\t\t\"type\": \"http\",\n\t\t\t" + k_entry_url +
              "\n\t\t}," + tail,
          {{"type", "http"}, {"url", k_url}}};
}

// The settings file as the editor makes it on its first start: comment lines, then settings.
StockFile zed() {
  const std::string head = "// Editor settings\n//\n// Change a setting here to override its "
                           "default; the\n// defaults are in the settings documentation.\n{\n"
                           "  \"ui_font_size\": 16,\n  \"buffer_font_size\": 15,\n"
                           "  \"theme\": {\n    \"mode\": \"system\",\n    \"light\": \"One "
                           "Light\",\n    \"dark\": \"One Dark\"\n  }";
  return {"zed",
          "Zed",
          ".config/zed/settings.json",
          "jsonc",
          Place::Section,
          "context_servers",
          head + "\n}\n",
          head +
              ",\n  \"context_servers\": {\n    \"lumetra\": {\n      \"args\": [\n        \"-y\","
              "\n        \"mcp-remote\",\n        \"" +
              k_url + "\"\n      ],\n      \"command\": \"npx\"\n    }\n  }\n}\n",
          {{"command", "npx"}, {"args", {"-y", "mcp-remote", k_url}}}};
}

// Our entry running the bridge, with a member and a sub-table of the user's: the bridge's
// keys make way for the URL, the rest stays.
StockFile codex() {
  const std::string head = "model = \"o3\"\n\n[mcp_servers.lumetra]\n";
  const std::string tail = "startup_timeout_sec = 20\n\n[mcp_servers.lumetra.env]\n"
                           "NODE_OPTIONS = \"--max-old-space-size=512\"\n\n[profiles.fast]\n"
                           "model = \"o4-mini\"\n";
  return {"codex",
          "OpenAI Codex",
          ".codex/config.toml",
          "toml",
          Place::TomlTable,
          "",
          head + "command = \"npx\"\nargs = [\"-y\", \"mcp-remote\", \"http://127.0.0.1:9000\"]\n" +
              tail,
          head + "url = \"" + k_url + "\"\n" + tail,
          {{"url", k_url},
           {"startup_timeout_sec", 20},
           {"env", {{"NODE_OPTIONS", "--max-old-space-size=512"}}}},
          "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n"};
}

// A list of models and of other servers.
StockFile continue_dev() {
  const std::string head = "name: Local Assistant\nversion: 1.0.0\nschema: v1\nmodels:\n"
                           "  - name: Llama\n    provider: ollama\n    model: llama3.1:8b\n"
                           "mcpServers:\n";
  const std::string tail = "  - name: SQLite\n    command: npx\n    args:\n      - -y\n"
                           "      - mcp-sqlite\n      - /home/u/db.sqlite\n";
  return {"continue",
          "Continue",
          ".continue/config.yaml",
          "yaml",
          Place::YamlList,
          "",
          head + tail,
          head + "  - name: lumetra\n    type: streamable-http\n    url: \"" + k_url + "\"\n" +
              tail,
          {{"name", "lumetra"}, {"type", "streamable-http"}, {"url", k_url}}};
}

// As PyYAML writes it: keys in name order and an empty mapping in braces.
StockFile hermes() {
  const std::string head = "agent:\n  max_turns: 60\nmcp_servers: ";
  const std::string tail = "\nmodel: gpt-4o\n";
  return {"hermes",
          "Hermes",
          ".hermes/config.yaml",
          "yaml",
          Place::YamlMapping,
          "",
          head + "{}" + tail,
          head + "{lumetra: {url: \"" + k_url + "\"}}" + tail,
          {{"url", k_url}}};
}

std::vector<StockFile> rows() {
  return {cursor(),   windsurf(),    claude_code(), claude_desktop(), warp(),         cline(),
          roo_code(), antigravity(), devin(),       trae(),           factory(),      qodo(),
          openclaw(), vscode(),      zed(),         codex(),          continue_dev(), hermes()};
}

// ---- the strict parsers -----------------------------------------------------------------

// The document of `file` as the row's strict parser reads it; fails the test when it refuses.
json strictly_parsed(const StockFile& row, const fs::path& file) {
  const RunResult parsed =
      row.format == "jsonc"
          ? run_process(
                LUMETRA_NODE,
                {.args = {(fs::path(LUMETRA_PEERS_DIR) / "jsonc" / "strict_parse.mjs").string(),
                          file.string()}})
          : run_process(LUMETRA_PYTHON3,
                        {.args = {LUMETRA_STRICT_PARSE_PY, row.format, file.string()}});
  EXPECT_EQ(parsed.exit_code, 0) << row.format << " refuses " << file << ": " << parsed.err;
  return json::parse(parsed.out, nullptr, false);
}

// The entry named lumetra in a parsed document, taken out of it (with a place of servers
// left empty), or null.
json take_entry(const StockFile& row, json& document) {
  json taken;
  const auto take_from = [&](json& servers, const std::string& key) {
    if (servers.is_object() && servers.contains("lumetra")) {
      taken = servers["lumetra"];
      servers.erase("lumetra");
    } else if (servers.is_array()) {
      for (auto it = servers.begin(); it != servers.end(); ++it) {
        if (it->is_object() && it->value("name", "") == "lumetra") {
          taken = *it;
          servers.erase(it);
          break;
        }
      }
    }
    if (servers.empty()) {
      document.erase(key);
    }
  };
  const std::string key = row.place == Place::Section    ? row.section
                          : row.place == Place::YamlList ? std::string("mcpServers")
                                                         : std::string("mcp_servers");
  if (document.is_object() && document.contains(key)) {
    take_from(document[key], key);
  }
  return taken;
}

// The file's bytes now, or none when it is gone.
std::optional<std::string> bytes_of(const fs::path& file) {
  if (!fs::exists(fs::symlink_status(file))) {
    return std::nullopt;
  }
  return read_text(file);
}

class StockFileTest : public TempDirTest, public ::testing::WithParamInterface<StockFile> {
protected:
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }

  [[nodiscard]] RunResult run(std::vector<std::string> args) const {
    return run_lumetra({.args = std::move(args),
                        .env = {{"HOME", home().string()},
                                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                        .unset = {"APPDATA", "USERPROFILE"},
                        .cwd = home()});
  }
};

TEST_P(StockFileTest, OnlyOurEntryChangesAndRemoveGivesTheFileBack) {
  const StockFile& row = GetParam();
  const fs::path file = home() / row.file;
  fs::create_directories(file.parent_path());
  std::optional<json> before_document;
  if (row.before) {
    m_temp.write(fs::relative(file, m_temp.path()).string(), *row.before);
    before_document = strictly_parsed(row, file);
  }
  const std::string where =
      file.string() + (row.project_file
                           ? fmt::format(" (a file of the project {})", home().string())
                           : std::string());

  const RunResult configured = run({"setup", "ides", "configure", row.id});
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_EQ(configured.err, "");
  EXPECT_EQ(configured.out, row.before == row.configured
                                ? fmt::format("  {} already configured correctly\n", row.label)
                                : fmt::format("  Configured {} in {}\n", row.label, where));
  EXPECT_EQ(bytes_of(file), row.configured);
  json after = strictly_parsed(row, file);
  EXPECT_EQ(take_entry(row, after), row.entry) << "our entry as the editor reads it";
  if (before_document) {
    take_entry(row, *before_document);
    EXPECT_EQ(after, *before_document) << "everything but our entry reads as it did";
  } else {
    EXPECT_EQ(after, json::object());
  }

  const RunResult again = run({"setup", "ides", "configure", row.id});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, fmt::format("  {} already configured correctly\n", row.label));
  EXPECT_EQ(bytes_of(file), row.configured);

  const RunResult listed_now = run({"setup", "ides", "list"});
  EXPECT_EQ(listed_now.exit_code, 0) << listed_now.err;
  EXPECT_EQ(listed_now.err, "");
  const std::string shown = row.entry.contains("url") ? row.entry["url"].get<std::string>()
                            : row.entry.contains("serverUrl")
                                ? row.entry["serverUrl"].get<std::string>()
                                : k_url;
  EXPECT_EQ(listed_now.out, listed(row.id, true, shown));

  const RunResult removed = run({"setup", "ides", "remove", row.id});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(removed.out,
            fmt::format("  Removed Lumetra from {} in {}\n", row.label, file.string()));
  const std::optional<std::string> wanted =
      row.gone ? std::optional<std::string>() : (row.removed ? row.removed : row.before);
  EXPECT_EQ(bytes_of(file), wanted) << "after remove";
  if (wanted) {
    (void)strictly_parsed(row, file);
  }
}

std::string row_name(const ::testing::TestParamInfo<StockFile>& row) {
  std::string name;
  for (const char ch : std::string_view(row.param.id)) {
    name += ch == '-' ? '_' : ch;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Editors, StockFileTest, ::testing::ValuesIn(rows()), row_name);

} // namespace
} // namespace lumetra::test
