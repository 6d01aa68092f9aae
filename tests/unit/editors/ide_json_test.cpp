// The JSON styles: reading rules, presence and URL tests, and configure, remove and preview
// on a corpus of files with the bytes before and after compared.

#include "editors/ide_config.hpp"
#include "editors_fixture.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::editors {
namespace {

namespace ic = ide_config;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::failed_with;
using test::has_value;
using test_support::harness_of;
using ::testing::HasSubstr;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class JsonRead : public test::TempDirTest {};

TEST_F(JsonRead, FollowsTheStrictRules) {
  struct Case {
    const char* name;
    std::optional<std::string> text; // none: no file
    std::optional<json> want;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"missing", none, none},
      {"empty", "", json::object()},
      {"white space only", " \n\t\r\n", json::object()},
      {"unicode white space around", "\u00a0{\"a\": 1}\u2003", json{{"a", 1}}},
      {"object", "{\"b\": 1, \"a\": 2}", json{{"a", 2}, {"b", 1}}},
      {"array", "[1, 2]", json{1, 2}},
      {"null", "null", json(nullptr)},
      {"later duplicate wins", "{\"a\": 1, \"a\": 2}", json{{"a", 2}}},
      {"comment", "{\"a\": 1 // x\n}", none},
      {"block comment", "/* x */ {}", none},
      {"trailing comma", "{\"a\": 1,}", none},
      {"byte-order mark", "\xEF\xBB\xBF{}", json::object()},
      {"byte-order mark after white space", " \xEF\xBB\xBF{}", none},
      {"invalid utf-8 in a string", "{\"a\": \"\xff\"}", none},
      {"lone surrogate escape", "{\"a\": \"\\ud800\"}", none},
      {"text after the value", "{} x", none},
      {"nested 128 deep", nested(128), json::parse(nested(128))},
      {"nested 129 deep", nested(129), none},
      {"brackets inside strings do not nest", "[\"" + std::string(500, '[') + "\"]",
       json{std::string(500, '[')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = m_temp.path() / c.name;
    if (c.text) {
      m_temp.write(c.name, *c.text);
    }
    EXPECT_EQ(ic::read_json(path), c.want);
  }
  EXPECT_EQ(ic::read_json(m_temp.path()), std::nullopt) << "a folder";
}

// Only the top-level section's entry is ours, the one configure writes and remove removes; one
// further down (an editor's per-project servers) is told of where it is.
TEST(JsonPresence, CountsOnlyTheTopLevelEntry) {
  struct Case {
    const char* doc;
    bool json_present;
    bool bridge_present;
  };
  const Case cases[] = {
      {R"({"mcpServers": {"lumetra": {}}})", true, false},
      {R"({"mcpServers": {"other": {}}, "x": {"mcpServers": {"lumetra": {}}}})", false, false},
      {R"({"mcpServers": 5, "x": {"mcpServers": {"lumetra": {}}}})", false, false},
      {R"({"projects": {"/p": {"mcpServers": {"lumetra": {}}}}})", false, false},
      {R"([{"mcpServers": {"lumetra": {}}}])", false, false},
      {R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "u"]}}})",
       true, true},
      {R"({"mcpServers": {"lumetra": {"command": "npx.cmd", "args": ["mcp-remote"]}}})", true,
       false},
      {R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["mcp-remote@1"]}}})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const json doc = json::parse(c.doc);
    EXPECT_EQ(ic::has_lumetra_json(doc, "mcpServers"), c.json_present);
    EXPECT_EQ(ic::has_lumetra_json_bridge(doc, "mcpServers"), c.bridge_present);
  }
  EXPECT_EQ(ic::json_entry_elsewhere(
                json::parse(R"({"a": {}, "projects": {"/p": {"mcpServers": {"lumetra": {}}}}})"),
                "mcpServers"),
            "projects \u203a /p \u203a mcpServers \u203a lumetra");
  EXPECT_EQ(
      ic::json_entry_elsewhere(json::parse(R"({"mcpServers": {"lumetra": {}}})"), "mcpServers"),
      std::nullopt);
  EXPECT_EQ(ic::first_http_arg(json{"-y", "mcp-remote", "http://x", "--allow-http"}), "http://x");
  EXPECT_EQ(ic::first_http_arg(json{1, "ftp://x"}), std::nullopt);
  EXPECT_TRUE(ic::has_mcp_remote_arg(json{"-y", "mcp-remote"}));
  EXPECT_FALSE(ic::has_mcp_remote_arg(json{"-y", "mcp-remote@latest"}));
}

// Discovery's view of one JSON file: presence, URL and entry type.
TEST_F(JsonRead, ConfiguredUrlAndEntryType) {
  struct Case {
    const char* id;
    const char* doc;
    bool present;
    std::optional<std::string> url;
    std::optional<std::string> type;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"cursor",
       R"({"projects": {"/p": {"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}}}}})",
       false, none, none},
      {"windsurf", R"({"a": {"mcpServers": {"lumetra": {"serverUrl": "http://127.0.0.1:9000"}}}})",
       false, none, none},
      {"windsurf", R"({"mcpServers": {"lumetra": {"url": "http://u"}}})", true, "http://u", none},
      {"claude-code", R"({"mcpServers": {"lumetra": {"type": "sse", "url": "http://u"}}})", true,
       "http://u", "sse"},
      {"claude-desktop",
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:8585", "--allow-http"]}}})",
       true, "http://127.0.0.1:8585", none},
      {"claude-desktop",
       R"({"mcpServers": {"lumetra": {"command": "npx.cmd", "args": ["mcp-remote"]}}})", false,
       none, none},
      {"zed", R"({"context_servers": {"lumetra": {"command": "x", "args": ["http://z"]}}})", true,
       "http://z", none},
      {"zed", R"({"context_servers": {"lumetra": null}})", true, none, none},
      {"cursor", "{\"mcpServers\": {\"lumetra\": {}},}", false, none, none},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const fs::path home = m_temp.path() / std::to_string(n++);
    const ic::Harness row = harness_of(c.id, home);
    fs::create_directories(row.candidate.config_path.parent_path());
    m_temp.write(fs::relative(row.candidate.config_path, m_temp.path()).string(), c.doc);
    const auto found = ic::discover_harnesses(home, home, home / "AppData");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].has_lumetra, c.present);
    EXPECT_EQ(found[0].configured_url, c.url);
    EXPECT_EQ(found[0].entry_type, c.type);
  }
}

enum class Op { Configure, Remove };

struct JsonCase {
  const char* name;
  const char* id;
  Op op;
  std::optional<std::string> before; // none: no file
  std::optional<bool> changed;       // none: fails
  std::optional<std::string> after;  // none: as before
  std::uint16_t port = 8585;
};

const std::string k_cursor_entry =
    "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": \"http://127.0.0.1:8585\"\n    }\n"
    "  }\n}\n";

std::vector<JsonCase> json_cases() {
  const auto C = Op::Configure;
  const auto R = Op::Remove;
  const std::nullopt_t none = std::nullopt;
  return {
      {"missing", "cursor", C, none, true, k_cursor_entry},
      {"empty", "cursor", C, "", true, k_cursor_entry},
      {"white space only", "cursor", C, "  \n", true, k_cursor_entry},
      {"null", "cursor", C, "null", true, k_cursor_entry},
      {"invalid utf-8", "cursor", C, "{\"a\": \"\xff\"}", none, none},
      {"byte-order mark", "cursor", C, "\xEF\xBB\xBF{}", true, "\xEF\xBB\xBF" + k_cursor_entry},
      {"comments", "cursor", C, "{ // mine\n}", none, none},
      {"trailing comma", "cursor", C, "{\"a\": 1,}", none, none},
      {"array", "cursor", C, "[1, 2]", none, none},
      {"string", "cursor", C, "\"x\"", none, none},
      {"nested too deep", "cursor", C, "{\"a\": " + nested(128) + "}", none, none},
      // The user's own entries in another kind of container are never replaced by ours.
      {"section not an object", "cursor", C, R"({"mcpServers": [1]})", none, none},
      {"section null", "cursor", C, R"({"mcpServers": null})", true, k_cursor_entry},
      // Numbers are written in the pretty form; only one whose value would change refuses.
      {"number spellings of one value", "cursor", C, R"({"a": 1E+2, "b": -0.0, "c": 2.50})", true,
       "{\n  \"a\": 100.0,\n  \"b\": -0.0,\n  \"c\": 2.5,\n  \"mcpServers\": {\n    "
       "\"lumetra\": {\n      \"url\": \"http://127.0.0.1:8585\"\n    }\n  }\n}\n"},
      {"integer below 64 bits refused", "cursor", C, R"({"a": -9223372036854775809})", none, none},
      {"repeated member in a nested object refused", "cursor", C, R"({"a": [{"k": 1, "k": 1}]})",
       none, none},
      {"other servers and unsorted keys", "cursor", C,
       R"({"z": 1, "mcpServers": {"other": {"url": "http://o", "b": 1, "a": 2}}, "a": true})", true,
       "{\n  \"a\": true,\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": "
       "\"http://127.0.0.1:8585\"\n    },\n    \"other\": {\n      \"a\": 2,\n      \"b\": 1,\n"
       "      \"url\": \"http://o\"\n    }\n  },\n  \"z\": 1\n}\n"},
      {"non-ascii", "cursor", C, "{\"n\": \"caf\u00e9 \u2615\", \"e\": \"\\u00e9\\n\"}", true,
       "{\n  \"e\": \"\u00e9\\n\",\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": "
       "\"http://127.0.0.1:8585\"\n    }\n  },\n  \"n\": \"caf\u00e9 \u2615\"\n}\n"},
      {"already configured", "cursor", C,
       R"({"mcpServers":{"lumetra":{"url":"http://127.0.0.1:8585"}}})", false, none},
      {"another port drops extra members", "cursor", C,
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585", "headers": {}}}})", true,
       "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": \"http://127.0.0.1:9000\"\n    "
       "}\n  }\n}\n",
       9000},
      {"crlf", "cursor", C, "{\r\n  \"a\": 1\r\n}\r\n", true,
       "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": "
       "\"http://127.0.0.1:8585\"\n    }\n  }\n}\n"},
      {"serverUrl key", "windsurf", C, none, true,
       "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"serverUrl\": "
       "\"http://127.0.0.1:8585\"\n"
       "    }\n  }\n}\n"},
      {"transport type added", "claude-code", C,
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}}})", true,
       "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"type\": \"http\",\n      \"url\": "
       "\"http://127.0.0.1:8585\"\n    }\n  }\n}\n"},
      {"vscode", "vscode", C, none, true,
       "{\n  \"servers\": {\n    \"lumetra\": {\n      \"type\": \"http\",\n      \"url\": "
       "\"http://127.0.0.1:8585\"\n    }\n  }\n}\n"},
      {"bridge", "claude-desktop", C, none, true,
       "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"args\": [\n        \"-y\",\n        "
       "\"mcp-remote\",\n        \"http://127.0.0.1:8585\",\n        \"--allow-http\"\n      ],\n"
       "      \"command\": \"npx\"\n    }\n  }\n}\n"},
      {"bridge without --allow-http is configured", "claude-desktop", C,
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:8585"]}}})",
       false, none},
      {"zed under another command is configured", "zed", C,
       R"({"context_servers": {"lumetra": {"command": "bunx", "args": ["http://127.0.0.1:8585"]}}})",
       false, none},
      {"zed", "zed", C, R"({"theme": "x"})", true,
       "{\n  \"context_servers\": {\n    \"lumetra\": {\n      \"args\": [\n        \"-y\",\n"
       "        \"mcp-remote\",\n        \"http://127.0.0.1:8585\"\n      ],\n      \"command\": "
       "\"npx\"\n    }\n  },\n  \"theme\": \"x\"\n}\n"},
      {"remove top-level", "cursor", R, R"({"mcpServers": {"lumetra": {}, "o": {}}})", true,
       "{\n  \"mcpServers\": {\n    \"o\": {}\n  }\n}\n"},
      {"remove one level down is not ours", "cursor", R,
       R"({"a": {"mcpServers": {"lumetra": {}}}})", false, none},
      {"remove two levels down is not found", "cursor", R,
       R"({"projects": {"/p": {"mcpServers": {"lumetra": {}}}}})", false, none},
      {"remove unparsable", "cursor", R, "[1, 2]", false, none},
      // A file that does not parse may hold our entry: that is no "nothing to remove".
      {"remove syntax error", "cursor", R, "{", none, none},
      {"remove missing", "cursor", R, none, false, none},
      {"remove zed", "zed", R, R"({"context_servers": {"lumetra": 1}})", true,
       "{\n  \"context_servers\": {}\n}\n"},
  };
}

class JsonCorpus : public test::TempDirTest {};

TEST_F(JsonCorpus, ConfigureAndRemove) {
  std::vector<std::pair<std::string, fs::path>> written;
  for (const JsonCase& c : json_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path home = m_temp.path() / c.name;
    const ic::Harness harness = harness_of(c.id, home);
    if (c.before) {
      fs::create_directories(harness.candidate.config_path.parent_path());
      m_temp.write(fs::relative(harness.candidate.config_path, m_temp.path()).string(), *c.before);
    }
    // The preview reads and writes nothing.
    EXPECT_THAT(ic::preview_harness(harness, c.port), HasSubstr(ic::lumetra_server_url(c.port)));
    EXPECT_EQ(fs::exists(harness.candidate.config_path), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(test::read_text(harness.candidate.config_path), *c.before);
    }
    const Result<bool> result = c.op == Op::Configure ? ic::configure_harness(harness, c.port)
                                                      : ic::remove_harness(harness);
    if (c.changed) {
      EXPECT_THAT(result, has_value(*c.changed));
    } else {
      const std::string context =
          c.op == Op::Configure
              ? "failed to configure " + harness.candidate.label + ": "
              : "failed to remove " + harness.candidate.label + " configuration: ";
      EXPECT_THAT(result, failed_with(::testing::StartsWith(context)));
    }
    const std::optional<std::string> want = c.after ? c.after : c.before;
    ASSERT_EQ(fs::exists(harness.candidate.config_path), want.has_value());
    if (want) {
      EXPECT_EQ(test::read_text(harness.candidate.config_path), *want);
    }
    if (result && *result) {
      written.emplace_back("json", harness.candidate.config_path);
    }
  }
  const auto reads = test_support::python_read_all(written);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_TRUE(reads[i].doc.has_value()) << written[i].second << ": " << reads[i].problem;
  }
}

TEST(JsonPreview, ShowsTheEntryWithoutTheOuterBraces) {
  const fs::path home = "/h";
  EXPECT_EQ(ic::preview_harness(harness_of("windsurf", home), 8585),
            "\"lumetra\": {\n  \"serverUrl\": \"http://127.0.0.1:8585\"\n}");
  const std::string typed =
      "\"lumetra\": {\n  \"type\": \"http\",\n  \"url\": \"http://127.0.0.1:8585\"\n}";
  EXPECT_EQ(ic::preview_harness(harness_of("vscode", home), 8585), typed);
  EXPECT_EQ(ic::preview_harness(harness_of("claude-code", home), 8585), typed);
  EXPECT_EQ(ic::preview_harness(harness_of("claude-desktop", home), 8585),
            "\"lumetra\": {\n  \"args\": [\n    \"-y\",\n    \"mcp-remote\",\n    "
            "\"http://127.0.0.1:8585\",\n    \"--allow-http\"\n  ],\n  \"command\": \"npx\"\n}");
  EXPECT_EQ(ic::preview_harness(harness_of("zed", home), 8585),
            "\"lumetra\": {\n  \"args\": [\n    \"-y\",\n    \"mcp-remote\",\n    "
            "\"http://127.0.0.1:8585\"\n  ],\n  \"command\": \"npx\"\n}");
  EXPECT_EQ(ic::format_json_preview(json{{"a", 1}}), "\"a\": 1");
}

class JsonWrite : public test::TempDirTest {};

// The file is replaced whole: no temporary file stays behind, its mode is kept, and a
// linked dotfile stays a link whose target gets the new content.
TEST_F(JsonWrite, ReplacesTheTargetAndKeepsModeAndLinks) {
  const fs::path real = m_temp.write("dotfiles/claude.json", "{}");
  ::chmod(real.c_str(), 0600);
  const fs::path link = m_temp.path() / "home" / ".claude.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);

  LUMETRA_ASSERT_OK(ic::write_json(link, json{{"a", 1}}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(real), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(real.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U);

  const fs::path fresh = m_temp.path() / "new" / "deeper" / "mcp.json";
  LUMETRA_ASSERT_OK(ic::write_json(fresh, json::object()));
  EXPECT_EQ(test::read_text(fresh), "{}\n");
}

TEST_F(JsonWrite, FailureNamesTheHarnessAndTheCause) {
  m_temp.write(".cursor", "a file where the folder should be");
  const ic::Harness cursor = harness_of("cursor", m_temp.path());
  EXPECT_THAT(ic::configure_harness(cursor, 8585),
              failed_with(::testing::MatchesRegex("failed to configure Cursor: cannot create "
                                                  "folder .*: File exists|.*Not a directory")));
  m_temp.write(".hermes", "");
  const ic::Harness hermes = harness_of("hermes", m_temp.path());
  EXPECT_THAT(ic::remove_harness(hermes), has_value(false));
  EXPECT_THAT(ic::configure_harness(hermes, 8585),
              failed_with(HasSubstr("failed to configure Hermes: cannot ")));
}

} // namespace
} // namespace lumetra::editors
