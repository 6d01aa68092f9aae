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

// Gives `depth` arrays, one inside the other: nested(2) is "[[]]". The read test uses 129 of them
// and the configure corpus puts 128 inside an object, so both documents are 129 levels deep, and
// both must be refused.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each test on this fixture gives every case a folder of its own under m_temp, so that no case
// sees the file of another.
class JsonRead : public test::TempDirTest {};

// Discovery's view of one JSON file: presence, URL, entry type and the form of the entry. Only
// the top-level section's entry is ours; one further down (an editor's per-project servers) is
// not, and an entry in another form than configure writes is ours, in that form.
TEST_F(JsonRead, ConfiguredUrlEntryTypeAndForm) {
  // The first two fields are the input, the others what discovery must report for it. The last two
  // default to none, so a row that stops early still demands that neither another form nor an
  // entry further down is reported.
  struct Case {
    const char* id;
    std::string doc;
    bool present;
    std::optional<std::string> url;
    std::optional<std::string> type;
    // What sets the entry apart from the one configure writes. None both where there is no entry
    // of ours and where its form is the usual one.
    std::optional<std::string> other_form = std::nullopt;
    // The keys from the root down to an entry below the top level. With `projects`, `/p` and
    // `mcpServers` around it, `present` stays false and the whole path, ending in lumetra, is
    // expected here.
    std::optional<std::string> elsewhere = std::nullopt;
  };
  const std::nullopt_t none = std::nullopt;
  // The rows pin how far the reading bends. A number in place of the section does not stop the
  // search further down, but an array as the root yields nothing, not even an entry elsewhere. A
  // URL is also read from a key the harness does not use (`url` for windsurf) or from the
  // arguments of a command, and the odd form is then named. For zed, the command "x" with a URL
  // argument counts as the usual form. A null entry is present, since its key is there.
  const Case cases[] = {
      {"cursor",
       R"({"projects": {"/p": {"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}}}}})",
       false, none, none, none, "projects \u203a /p \u203a mcpServers \u203a lumetra"},
      {"windsurf", R"({"a": {"mcpServers": {"lumetra": {"serverUrl": "http://127.0.0.1:9000"}}}})",
       false, none, none, none, "a \u203a mcpServers \u203a lumetra"},
      {"cursor", R"({"mcpServers": 5, "x": {"mcpServers": {"lumetra": {}}}})", false, none, none,
       none, "x \u203a mcpServers \u203a lumetra"},
      {"cursor", R"([{"mcpServers": {"lumetra": {}}}])", false, none, none},
      {"windsurf", R"({"mcpServers": {"lumetra": {"url": "http://u"}}})", true, "http://u", none,
       "names its URL in \"url\", not \"serverUrl\""},
      {"claude-code", R"({"mcpServers": {"lumetra": {"type": "sse", "url": "http://u"}}})", true,
       "http://u", "sse", "is of type \"sse\", not \"http\""},
      {"claude-code", R"({"mcpServers": {"lumetra": {"url": "http://u"}}})", true, "http://u", none,
       "names no type (\"http\")"},
      {"cursor",
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "http://b"]}}})",
       true, "http://b", none, "runs npx -y mcp-remote http://b"},
      {"cursor", R"({"mcpServers": {"lumetra": {"url": "http://u", "command": "node"}}})", true,
       "http://u", none, "runs node beside its URL"},
      {"cursor", R"({"mcpServers": {"lumetra": {"headers": {}}}})", true, none, none,
       "names no URL"},
      {"cursor", R"({"mcpServers": {"lumetra": "http://u"}})", true, none, none,
       "is not an object"},
      {"claude-desktop",
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:8585", "--allow-http"]}}})",
       true, "http://127.0.0.1:8585", none},
      {"claude-desktop",
       R"({"mcpServers": {"lumetra": {"command": "npx.cmd", "args": ["mcp-remote"]}}})", true, none,
       none, "runs npx.cmd mcp-remote"},
      {"claude-desktop", R"({"mcpServers": {"lumetra": {"url": "http://u"}}})", true, "http://u",
       none, "names its URL in \"url\" instead of running mcp-remote"},
      {"zed", R"({"context_servers": {"lumetra": {"command": "x", "args": ["http://z"]}}})", true,
       "http://z", none},
      {"zed", R"({"context_servers": {"lumetra": null}})", true, none, none, "is not an object"},
      // Comments and trailing commas, as editors of JSON with comments write them, are read.
      {"cursor", "{\"mcpServers\": {\"lumetra\": {\"url\": \"http://u\"},},} // mine\n", true,
       "http://u", none},
      {"vscode",
       "/* servers */ {\"servers\": {\"lumetra\": {\"type\": \"http\", // t\n"
       "\"url\": \"http://v\"}}}",
       true, "http://v", "http"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // The counter makes a new home for each case: 0, 1, 2 and so on. In a shared one, the files of
    // earlier harnesses could be discovered too, and the count of one below would fail.
    const fs::path home = m_temp.path() / std::to_string(n++);
    const ic::Harness row = harness_of(c.id, home);
    fs::create_directories(row.candidate.config_path.parent_path());
    // The path is made relative to the temporary folder for the write, while config_path starts at
    // `home`.
    m_temp.write(fs::relative(row.candidate.config_path, m_temp.path()).string(), c.doc);
    const auto found = ic::discover_harnesses(home, home, home / "AppData");
    // Another count ends the test here, because the lines below index found[0].
    ASSERT_EQ(found.size(), 1U);
    // A value of an unexpected kind, such as 5 for the section or an array as the root, is no read
    // problem as long as the file parses.
    EXPECT_EQ(found[0].read_problem, std::nullopt);
    EXPECT_EQ(found[0].has_lumetra, c.present);
    EXPECT_EQ(found[0].configured_url, c.url);
    EXPECT_EQ(found[0].entry_type, c.type);
    EXPECT_EQ(found[0].other_form, c.other_form);
    EXPECT_EQ(found[0].entry_elsewhere, c.elsewhere);
  }
}

// What discovery cannot read, it says why of, naming the file.
TEST_F(JsonRead, SaysWhyAFileCannotBeRead) {
  // `why` is only a part of the message; where it stops after the colon, the parser's own wording
  // is left open. The byte 0xFF cannot occur in UTF-8, so that file fails as text, while the lone
  // surrogate escape is plain ASCII and fails only as JSON. A byte-order mark is accepted at the
  // very start of a file, as the corpus below shows, but not after a space.
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"invalid utf-8 in a string", "{\"a\": \"\xff\"}", "it is not valid UTF-8 text"},
      {"lone surrogate escape", "{\"a\": \"\\ud800\"}", "it is not valid JSON: "},
      {"text after the value", "{} x", "it is not valid JSON: trailing characters at line 1"},
      {"byte-order mark after white space", " \xEF\xBB\xBF{}", "it is not valid JSON: "},
      {"unclosed comment", "{} /* x", "it is not valid JSON: unterminated comment at line 1"},
      {"nested 129 deep", nested(129), "it is not valid JSON: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = m_temp.path() / std::to_string(n++);
    const ic::Harness row = harness_of("cursor", home);
    fs::create_directories(row.candidate.config_path.parent_path());
    m_temp.write(fs::relative(row.candidate.config_path, m_temp.path()).string(), c.text);
    const auto found = ic::discover_harnesses(home, home, home / "AppData");
    ASSERT_EQ(found.size(), 1U);
    // The next line reads through the optional, so a missing problem has to end the test here.
    ASSERT_TRUE(found[0].read_problem.has_value());
    EXPECT_THAT(found[0].read_problem->display(), HasSubstr(c.why));
    // An unread file counts as one without our entry; read_problem alone tells it from a file that
    // was read and has none.
    EXPECT_FALSE(found[0].has_lumetra);
  }
}

// Picks the call in the corpus loop, and with it the start of the message that a failing row must
// give.
enum class Op { Configure, Remove };

// Rows fill the fields by position, so one that needs `gone` must spell out the port before it, as
// the zed removal does with 8585, true. False with none asks for an untouched file, true with a
// text for exactly those bytes, and none in both for a failure that leaves the file as it was.
struct JsonCase {
  const char* name;
  const char* id;
  Op op;
  std::optional<std::string> before; // none: no file
  std::optional<bool> changed;       // none: fails
  std::optional<std::string> after;  // none: as before
  // Goes to configure and to the preview; removal takes no port. The row with 9000 starts from an
  // entry on 8585 and expects the address rewritten in place, with `headers` kept.
  std::uint16_t port = 8585;
  bool gone = false; // the file held nothing but our entry, and is removed
};

const std::string k_url = "http://127.0.0.1:8585";
// The whole file as configure writes it when there is nothing to keep: no file, an empty one or
// one of white space. The two spaces per level and the final line feed are part of what is
// compared.
const std::string k_cursor_entry =
    "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": \"http://127.0.0.1:8585\"\n    }\n"
    "  }\n}\n";
// Our section as configure adds it to a file written on one line.
const std::string k_inline_section =
    R"("mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}})";

// Only the bytes of our entry (and of a section made for it) change: the user's numbers,
// names, order, escapes, comments and layout stay as they are written.
std::vector<JsonCase> json_cases() {
  const auto C = Op::Configure;
  // Removal has to leave the commas right: where ours is the last of two, the comma after `"o":
  // {}` goes with it, and the comment behind our entry stays. The kind of the entry does not
  // matter, so `"lumetra": 1` goes too. A root array parses and has no section, hence nothing to
  // remove and no error, whereas `{` alone fails.
  const auto R = Op::Remove;
  const std::nullopt_t none = std::nullopt;
  // For files whose text has no final line feed, such as `null`, or `{}` after a byte-order mark:
  // configure adds none, so the expected bytes end at the brace.
  const std::string without_break = k_cursor_entry.substr(0, k_cursor_entry.size() - 1);
  return {
      {"missing", "cursor", C, none, true, k_cursor_entry},
      {"empty", "cursor", C, "", true, k_cursor_entry},
      {"white space only", "cursor", C, "  \n", true, k_cursor_entry},
      {"null", "cursor", C, "null", true, without_break},
      {"invalid utf-8", "cursor", C, "{\"a\": \"\xff\"}", none, none},
      {"byte-order mark", "cursor", C, "\xEF\xBB\xBF{}", true, "\xEF\xBB\xBF" + without_break},
      {"a comment in the empty root", "cursor", C, "{ // mine\n}", true,
       "{ // mine\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": "
       "\"http://127.0.0.1:8585\"\n    }\n  }\n}"},
      {"trailing comma", "cursor", C, "{\"a\": 1,}", true, "{\"a\": 1, " + k_inline_section + ",}"},
      {"array", "cursor", C, "[1, 2]", none, none},
      {"string", "cursor", C, "\"x\"", none, none},
      {"nested too deep", "cursor", C, "{\"a\": " + nested(128) + "}", none, none},
      // The user's own entries in another kind of container are never replaced by ours.
      {"section not an object", "cursor", C, R"({"mcpServers": [1]})", none, none},
      {"section null", "cursor", C, R"({"mcpServers": null})", true, "{" + k_inline_section + "}"},
      {"a section named twice", "cursor", C, R"({"mcpServers": {}, "mcpServers": {}})", none, none},
      {"number spellings", "cursor", C, R"({"a": 1E+2, "b": -0.0, "c": 2.50})", true,
       R"({"a": 1E+2, "b": -0.0, "c": 2.50, )" + k_inline_section + "}"},
      {"integer past 64 bits", "cursor", C, R"({"a": -9223372036854775809})", true,
       R"({"a": -9223372036854775809, )" + k_inline_section + "}"},
      {"other servers and unsorted keys", "cursor", C,
       R"({"z": 1, "mcpServers": {"other": {"url": "http://o", "b": 1, "a": 2}}, "a": true})", true,
       R"({"z": 1, "mcpServers": {"other": {"url": "http://o", "b": 1, "a": 2}, "lumetra": {"url": "http://127.0.0.1:8585"}}, "a": true})"},
      {"escapes and other scripts", "cursor", C,
       "{\"n\": \"caf\u00e9 \u2615\", \"e\": \"\\u00e9\\n\"}", true,
       "{\"n\": \"caf\u00e9 \u2615\", \"e\": \"\\u00e9\\n\", " + k_inline_section + "}"},
      {"already configured", "cursor", C,
       R"({"mcpServers":{"lumetra":{"url":"http://127.0.0.1:8585"}}})", false, none},
      {"the same address written otherwise", "cursor", C,
       R"({"mcpServers":{"lumetra":{"url":"http://LOCALHOST:8585/"}}})", false, none},
      {"another port keeps the other members", "cursor", C,
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585", "headers": {}}}})", true,
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:9000", "headers": {}}}})", 9000},
      {"crlf", "cursor", C, "{\r\n  \"a\": 1\r\n}\r\n", true,
       "{\r\n  \"a\": 1,\r\n  \"mcpServers\": {\r\n    \"lumetra\": {\r\n      \"url\": "
       "\"http://127.0.0.1:8585\"\r\n    }\r\n  }\r\n}\r\n"},
      {"tabs", "cursor", C, "{\n\t\"mcpServers\": {\n\t\t\"a\": {}\n\t}\n}\n", true,
       "{\n\t\"mcpServers\": {\n\t\t\"a\": {},\n\t\t\"lumetra\": {\n\t\t\t\"url\": "
       "\"http://127.0.0.1:8585\"\n\t\t}\n\t}\n}\n"},
      {"an empty section on one line stays on one line", "cursor", C,
       "{\n  \"a\": 1,\n  \"mcpServers\": {}\n}\n", true,
       "{\n  \"a\": 1,\n  " + k_inline_section + "\n}\n"},
      {"serverUrl key", "windsurf", C, none, true,
       "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"serverUrl\": "
       "\"http://127.0.0.1:8585\"\n"
       "    }\n  }\n}\n"},
      {"transport type added", "claude-code", C,
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585"}}})", true,
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:8585", "type": "http"}}})"},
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
      {"bridge on another port keeps its arguments", "claude-desktop", C,
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:1", "--header", "A: b"]}}})",
       true,
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", "http://127.0.0.1:8585", "--header", "A: b"]}}})"},
      {"zed under another command is configured", "zed", C,
       R"({"context_servers": {"lumetra": {"command": "bunx", "args": ["http://127.0.0.1:8585"]}}})",
       false, none},
      {"zed", "zed", C, R"({"theme": "x"})", true,
       R"({"theme": "x", "context_servers": {"lumetra": {"args": ["-y", "mcp-remote", "http://127.0.0.1:8585"], "command": "npx"}}})"},
      {"zed entry that is no object", "zed", C, R"({"context_servers": {"lumetra": null}})", true,
       R"({"context_servers": {"lumetra": {"args": ["-y", "mcp-remote", "http://127.0.0.1:8585"], "command": "npx"}}})"},
      {"remove top-level", "cursor", R, R"({"mcpServers": {"lumetra": {}, "o": {}}})", true,
       R"({"mcpServers": {"o": {}}})"},
      {"remove the last of several", "cursor", R,
       "{\n  \"mcpServers\": {\n    \"o\": {},\n    \"lumetra\": {} // ours\n  }\n}\n", true,
       "{\n  \"mcpServers\": {\n    \"o\": {} // ours\n  }\n}\n"},
      {"remove keeps the comments around", "vscode", R,
       "// mine\n{\n  \"servers\": {\n    // ours\n    \"lumetra\": {\"type\": \"http\"},\n"
       "    \"x\": {}, // x\n  },\n}\n",
       true, "// mine\n{\n  \"servers\": {\n    // ours\n    \"x\": {}, // x\n  },\n}\n"},
      {"remove one level down is not ours", "cursor", R,
       R"({"a": {"mcpServers": {"lumetra": {}}}})", false, none},
      {"remove two levels down is not found", "cursor", R,
       R"({"projects": {"/p": {"mcpServers": {"lumetra": {}}}}})", false, none},
      {"remove unparsable", "cursor", R, "[1, 2]", false, none},
      // A file that does not parse may hold our entry: that is no "nothing to remove".
      {"remove syntax error", "cursor", R, "{", none, none},
      {"remove missing", "cursor", R, none, false, none},
      {"remove zed from a file of ours", "zed", R, R"({"context_servers": {"lumetra": 1}})", true,
       none, 8585, true},
      {"remove from a file with a comment keeps the file", "cursor", R,
       "// mine\n{\"mcpServers\": {\"lumetra\": {}}}\n", true, "// mine\n{}\n"},
      {"remove leaves the user's empty section", "cursor", R,
       "{\n  \"mcpServers\": {\"lumetra\": {}}\n}\n", true, "{\n  \"mcpServers\": {}\n}\n"},
  };
}

class JsonCorpus : public test::TempDirTest {};

TEST_F(JsonCorpus, ConfigureAndRemove) {
  // Collects a format name and a path for each file to be read back, so that all go to Python in
  // one call after the loop. The files must therefore stay on disk until then.
  std::vector<std::pair<std::string, fs::path>> written;
  for (const JsonCase& c : json_cases()) {
    SCOPED_TRACE(c.name);
    // The case name is also the folder name, so names must differ: two equal ones would share a
    // home, and a row that expects no file could find the one left by the other.
    const fs::path home = m_temp.path() / c.name;
    const ic::Harness harness = harness_of(c.id, home);
    // Without a `before`, the loop makes neither the file nor its folder; configuring such a
    // harness must still end in a written file.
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
    // Both calls are brought to one Result<bool>. Configure returns that itself, while removal
    // returns a list of paths, where an empty list means that nothing was removed. This first
    // value is overwritten in each branch.
    Result<bool> result = false;
    if (c.op == Op::Configure) {
      result = ic::configure_harness(harness, c.port);
    } else if (auto removed = ic::remove_harness(harness)) {
      result = !removed->empty();
    } else {
      result = std::unexpected(std::move(removed).error());
    }
    if (c.changed) {
      EXPECT_THAT(result, has_value(*c.changed));
    } else {
      // A failure must open with the operation and the label, as in "failed to configure Cursor:
      // ", so that the message tells which program it is about. What follows the colon is not
      // compared here.
      const std::string context =
          c.op == Op::Configure
              ? "failed to configure " + harness.candidate.label + ": "
              : "failed to remove " + harness.candidate.label + " configuration: ";
      EXPECT_THAT(result, failed_with(::testing::StartsWith(context)));
    }
    // `gone` is tested first: such a row has none in `after`, which by itself would mean that the
    // old text is still expected. An empty value here demands that no file exists.
    const std::optional<std::string> want = c.gone    ? std::optional<std::string>()
                                            : c.after ? c.after
                                                      : c.before;
    // Runs for failed calls as well, so a refused file must keep its bytes. A mismatch ends the
    // test before a file that is not there would be read.
    ASSERT_EQ(fs::exists(harness.candidate.config_path), want.has_value());
    if (want) {
      EXPECT_EQ(test::read_text(harness.candidate.config_path), *want);
    }
    // A strict JSON file stays one that Python's strict reader reads.
    const bool strict = !c.before || json::accept(*c.before) || c.before->starts_with("\xEF");
    // The order matters: `*result` may be read only once `result` is known to hold a value.
    // Failed, unchanged and deleted files stay out, and so do those with comments or trailing
    // commas, which a strict reader would refuse. An empty text is not valid JSON either, so the
    // "empty" row is not read back while "missing" is.
    if (result && *result && want && strict) {
      written.emplace_back("json", harness.candidate.config_path);
    }
  }
  // The answers are matched to the files by index: reads[i] belongs to written[i].
  const auto reads = test_support::python_read_all(written);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_TRUE(reads[i].doc.has_value()) << written[i].second << ": " << reads[i].problem;
  }
}

// The expected texts hold the entry alone, without the section around it, and start at column 0.
// The home "/h" is never made by the test.
TEST(JsonPreview, ShowsTheEntryWithoutTheOuterBraces) {
  const fs::path home = "/h";
  EXPECT_EQ(ic::preview_harness(harness_of("windsurf", home), 8585),
            "\"lumetra\": {\n  \"serverUrl\": \"http://127.0.0.1:8585\"\n}");
  // One text serves two harnesses, because the section name in which they differ, `servers` or
  // `mcpServers`, is not part of the preview.
  const std::string typed =
      "\"lumetra\": {\n  \"type\": \"http\",\n  \"url\": \"http://127.0.0.1:8585\"\n}";
  EXPECT_EQ(ic::preview_harness(harness_of("vscode", home), 8585), typed);
  EXPECT_EQ(ic::preview_harness(harness_of("claude-code", home), 8585), typed);
  EXPECT_EQ(ic::preview_harness(harness_of("claude-desktop", home), 8585),
            "\"lumetra\": {\n  \"args\": [\n    \"-y\",\n    \"mcp-remote\",\n    "
            "\"http://127.0.0.1:8585\",\n    \"--allow-http\"\n  ],\n  \"command\": \"npx\"\n}");
  // Unlike claude-desktop, zed has arguments that end at the URL, with no --allow-http, the same
  // as in the corpus rows that write its entry.
  EXPECT_EQ(ic::preview_harness(harness_of("zed", home), 8585),
            "\"lumetra\": {\n  \"args\": [\n    \"-y\",\n    \"mcp-remote\",\n    "
            "\"http://127.0.0.1:8585\"\n  ],\n  \"command\": \"npx\"\n}");
  // The inner braces make an object with one member. Printed over several lines it would have a
  // brace above and below; the preview drops both and the indentation between them.
  EXPECT_EQ(ic::format_json_preview(json{{"a", 1}}), "\"a\": 1");
}

class JsonWrite : public test::TempDirTest {};

TEST_F(JsonWrite, FailureNamesTheHarnessAndTheCause) {
  // A regular file takes the name of the folder that must hold the config. Making the folder then
  // fails even for a user whom permissions would not stop.
  m_temp.write(".cursor", "a file where the folder should be");
  const ic::Harness cursor = harness_of("cursor", m_temp.path());
  // Two causes are accepted, "File exists" and "Not a directory", as either can be reported for a
  // file in the way of a folder.
  EXPECT_THAT(ic::configure_harness(cursor, 8585),
              failed_with(::testing::MatchesRegex("failed to configure Cursor: cannot create "
                                                  "folder .*: File exists|.*Not a directory")));
  // The same obstacle, now for both operations. No config can exist below a regular file, so
  // removal succeeds with an empty list, while configure has to write there and fails.
  m_temp.write(".hermes", "");
  const ic::Harness hermes = harness_of("hermes", m_temp.path());
  EXPECT_THAT(ic::remove_harness(hermes), has_value(std::vector<fs::path>{}));
  // Only "cannot " is fixed after the label, which leaves open the step that fails.
  EXPECT_THAT(ic::configure_harness(hermes, 8585),
              failed_with(HasSubstr("failed to configure Hermes: cannot ")));
}

} // namespace
} // namespace lumetra::editors
