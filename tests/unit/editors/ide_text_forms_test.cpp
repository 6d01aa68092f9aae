// Our entry in the less common forms that YAML and TOML allow: found where the parser finds
// it (and nowhere else), its url read as the parser reads it, edited byte for byte where the
// lines allow, and refused with the way out where they do not.

#include "text_corpus_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::editors {
namespace {

using namespace corpus; // NOLINT(google-build-using-namespace): the corpus's own names

// Differs from k_url in the port alone, so a configure case that starts with it has to re-point
// the entry, and the expected text is the text before with this one url swapped.
const std::string k_other_port = "http://127.0.0.1:9000";

// Covers the list form, where our entry is an item named lumetra under mcpServers, plus two Hermes
// rows on one-line mappings. The fixture uses a row's name as its home folder and for its copy of
// the text before, so names must be unique within a table and usable in a path.
std::vector<TextCase> yaml_form_cases() {
  const auto C = Op::Configure;
  const auto R = Op::Remove;
  // Its meaning depends on the position: as the changed value the call must fail, as the text
  // afterwards the bytes must stay as they were. So "false, none" is a call with nothing to do,
  // and "none, none" with a message is a refusal; the file is left as it was in both.
  const std::nullopt_t none = std::nullopt;
  const std::string flow = "mcpServers:\n  - {name: lumetra, url: \"" + k_other_port + "\"}\n";
  // Follows our item in several rows to show that an edit or a removal stops where our item ends;
  // the expected text repeats it byte for byte.
  const std::string other = "  - name: other\n    url: http://o\n";
  // Stops inside the open quote, so each row adds a url and the closing quote. The expected text
  // keeps the single quotes, although a newly written entry uses double ones.
  const std::string single = "mcpServers:\n  - name: lumetra\n    url: '";
  // The last row spells a digit of the port as an escape: the C++ literal puts \x39 into the file,
  // YAML reads that as 9, and the port is therefore 9000. The expected text has the whole quoted
  // value replaced, not just the part that differs.
  return {
      {"yaml flow item with our port", "continue", C,
       "mcpServers:\n  - {name: lumetra, url: \"" + std::string(k_url) + "\"}\n", false, none},
      {"yaml flow item with another port", "continue", C, flow + other, true,
       "mcpServers:\n  - {name: lumetra, url: \"" + std::string(k_url) + "\"}\n" + other},
      {"yaml flow item removed", "continue", R, flow + other, true, "mcpServers:\n" + other},
      {"yaml flow item over two lines removed", "continue", R,
       "mcpServers:\n  - {name: lumetra,\n     url: u}\n" + other, true, "mcpServers:\n" + other},
      {"yaml flow item without url refused", "continue", C, "mcpServers:\n  - {name: lumetra}\n",
       none, none,
       "the lumetra item is written in flow style, which is not edited line by line; add url: "
       "\"http://127.0.0.1:8585\" to it by hand"},
      {"yaml single-quoted url with our port", "continue", C, single + k_url + "'\n", false, none},
      {"yaml single-quoted url with another port", "continue", C, single + k_other_port + "'\n",
       true, single + k_url + "'\n"},
      {"yaml name in a block scalar is no entry", "continue", C, "notes: |\n  name: lumetra\n",
       true, "notes: |\n  name: lumetra\n" + k_yaml_block},
      {"yaml the file's own name is no entry", "continue", C, "name: lumetra\n", true,
       "name: lumetra\n" + k_yaml_block},
      {"yaml the file's own name is not removed", "continue", R, "name: lumetra\n", false, none},
      {"yaml an item of another list is not removed", "continue", R, "models:\n  - name: lumetra\n",
       false, none},
      {"yaml flow list refused with the item to add", "continue", C,
       "mcpServers: [{name: other}]\n", none, none,
       "the mcpServers list is written in flow style, which is not edited line by line; add this "
       "item to it by hand: {name: lumetra, type: streamable-http, url: "
       "\"http://127.0.0.1:8585\"}"},
      {"yaml flow list with our item re-pointed", "continue", C,
       "mcpServers: [{name: lumetra, url: '" + k_other_port + "'}]\n", true,
       "mcpServers: [{name: lumetra, url: '" + std::string(k_url) + "'}]\n"},
      // A flow list that holds our item alone is emptied, as configure fills an empty one.
      {"yaml flow list with our item alone emptied", "continue", R,
       "mcpServers: [{name: lumetra, url: u}] # ours\n", true, "mcpServers: [] # ours\n"},
      {"yaml flow list with our item and another not removed", "continue", R,
       "mcpServers: [{name: lumetra, url: u}, {name: o, url: v}]\n", none, none,
       "the mcpServers list is written in flow style, which is not edited line by line; remove the "
       "lumetra item from it by hand"},
      {"yaml empty flow list filled", "continue", C, "mcpServers: [ ]\n", true,
       "mcpServers: [{name: lumetra, type: streamable-http, url: \"http://127.0.0.1:8585\"}]\n"},
      {"hermes empty flow mapping filled", "hermes", C, "mcp_servers: {}\nmodel: x\n", true,
       "mcp_servers: {lumetra: {url: \"http://127.0.0.1:8585\"}}\nmodel: x\n"},
      {"hermes flow mapping with our entry alone emptied", "hermes", R,
       "mcp_servers: {lumetra: {url: \"u\"}}\nmodel: x\n", true, "mcp_servers: {}\nmodel: x\n"},
      {"yaml url with an escape re-pointed", "continue", C,
       "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:\\x39000\"\n", true,
       "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:8585\"\n"},
  };
}

// Covers the mapping form, where our entry is the key lumetra directly under mcp_servers. The same
// key under another parent must not count: configure appends a block of its own, and remove
// reports no change.
std::vector<TextCase> hermes_form_cases() {
  const auto C = Op::Configure;
  const auto R = Op::Remove;
  const std::nullopt_t none = std::nullopt;
  // Ends inside the open double quote; a row completes it with a url and the closing quote and
  // brace, so the texts before and after can differ in nothing but the url.
  const std::string flow = "mcp_servers:\n  lumetra: {url: \"";
  // Error texts are matched as substrings, so a row may give just the start of a message, as the
  // one for the entry without a url does.
  return {
      {"hermes flow entry with our port", "hermes", C, flow + k_url + "\"}\n", false, none},
      // The reader takes an unclosed quote to the end of the file once lines follow it, so the
      // appended entry would be part of the quoted text.
      {"hermes entry after an unclosed quote refused", "hermes", C, "'''", none, none,
       "the edited file would not read back with the lumetra entry naming the url"},
      {"hermes flow entry with another port", "hermes", C, flow + k_other_port + "\"}\n", true,
       flow + k_url + "\"}\n"},
      {"hermes flow entry removed", "hermes", R, flow + k_other_port + "\"}\n  other: {url: o}\n",
       true, "mcp_servers:\n  other: {url: o}\n"},
      {"hermes flow entry without url refused", "hermes", C, "mcp_servers:\n  lumetra: {}\n", none,
       none, "the lumetra entry is written in flow style"},
      {"hermes single-quoted url with our port", "hermes", C,
       "mcp_servers:\n  lumetra:\n    url: '" + std::string(k_url) + "'\n", false, none},
      {"hermes key under another mapping is no entry", "hermes", C,
       "other:\n  lumetra:\n    url: x\n", true,
       "other:\n  lumetra:\n    url: x\n" + k_hermes_block},
      {"hermes key under another mapping is not removed", "hermes", R,
       "other:\n  lumetra:\n    url: x\n", false, none},
      {"hermes flow mapping refused with the entry to add", "hermes", C,
       "mcp_servers: {other: {url: o}}\n", none, none,
       "the mcp_servers mapping is written in flow style, which is not edited line by line; add "
       "this entry to it by hand: lumetra: {url: \"http://127.0.0.1:8585\"}"},
  };
}

// Quotes around a key part and blanks around the dot do not change which table a TOML header
// names, so these spellings must be found like the plain one. Removal also takes the blank line
// that set the table apart, and a missing url goes directly under the header, ahead of the other
// keys.
std::vector<TextCase> toml_form_cases() {
  const auto C = Op::Configure;
  const auto R = Op::Remove;
  // The header and url lines here are the content of a string, not a table. Configure must
  // therefore append a real table, and the later removal must take that one and give back exactly
  // this text.
  const std::string basic = "notes = \"\"\"\n[mcp_servers.lumetra]\nurl = \"x\"\n\"\"\"\n";
  // The same trap with the other multi-line delimiter of TOML, which has to be tracked as well for
  // the header inside to be skipped.
  const std::string literal = "notes = '''\n[mcp_servers.lumetra]\n'''\n";
  // The last row has a sub-table without its parent header, which still belongs to our entry. Its
  // empty text afterwards, together with Remove, tells the fixture that the file itself must be
  // gone.
  return {
      {"toml quoted key header removed", "codex", R,
       "a = 1\n\n[mcp_servers.\"lumetra\"]\nurl = \"u\"\n", true, "a = 1\n"},
      {"toml header with blanks around the dot removed", "codex", R,
       "[mcp_servers . lumetra]\nurl = \"u\"\n\n[other]\nk = 1\n", true, "[other]\nk = 1\n"},
      {"toml quoted key header gets its url", "codex", C, "[mcp_servers.'lumetra']\ntimeout = 9\n",
       true, "[mcp_servers.'lumetra']\nurl = \"http://127.0.0.1:8585\"\ntimeout = 9\n"},
      {"toml header inside a multi-line string is no entry", "codex", C, basic, true,
       basic + k_toml_block},
      {"toml our table after a multi-line string removed", "codex", R, basic + k_toml_block, true,
       basic},
      {"toml header inside a literal multi-line string is no entry", "codex", C, literal, true,
       literal + k_toml_block},
      {"toml our table after a literal multi-line string removed", "codex", R,
       literal + k_toml_block, true, literal},
      {"toml sub-tables alone removed", "codex", R, "[mcp_servers.lumetra.env]\nK = \"v\"\n", true,
       ""},
  };
}

// Rows that changed a file and left it in place are also read by Python, in one batch after the
// table has run; a configured list must then hold an item with both our name and our url.
TEST_F(TextCorpus, YamlForms) {
  run_all(yaml_form_cases());
}

// Refused and unchanged rows end after the byte comparison. For the changed ones Python looks up
// the url under mcp_servers and lumetra, which a misplaced key would fail.
TEST_F(TextCorpus, HermesForms) {
  run_all(hermes_form_cases());
}

TEST_F(TextCorpus, TomlForms) {
  run_all(toml_form_cases());
}

// Discovery reads each form as the parser does: present or not, and the url without quotes.
TEST_F(TextCorpus, DiscoveryReadsEachFormAsTheParserDoes) {
  // There is no name field, so the text itself identifies a failing row.
  struct Case {
    const char* id;
    std::string text;
    bool present;
    // The value as the parser yields it: quotes and a trailing comment are not part of it. None
    // means that no url may be reported at all.
    std::optional<std::string> url;
  };
  // The rows without an entry contain the word lumetra where a plain search for lines would find
  // it: in a block scalar, at the top level, under another key or inside a multi-line string.
  const Case cases[] = {
      {"continue", "mcpServers:\n  - {name: lumetra, url: \"http://127.0.0.1:1\"}\n", true,
       "http://127.0.0.1:1"},
      {"continue", "mcpServers:\n  - name: lumetra\n    url: 'http://127.0.0.1:1'\n", true,
       "http://127.0.0.1:1"},
      {"continue", "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:1\" # x\n", true,
       "http://127.0.0.1:1"},
      {"continue", "notes: |\n  name: lumetra\n", false, std::nullopt},
      {"continue", "name: lumetra\n", false, std::nullopt},
      {"continue", "models:\n  - name: lumetra\n", false, std::nullopt},
      {"hermes", "mcp_servers:\n  lumetra: {url: \"http://127.0.0.1:1\"}\n", true,
       "http://127.0.0.1:1"},
      {"hermes", "mcp_servers:\n  lumetra:\n    url: 'http://127.0.0.1:1'\n", true,
       "http://127.0.0.1:1"},
      {"hermes", "other:\n  lumetra:\n    url: x\n", false, std::nullopt},
      {"hermes", "notes: >\n  lumetra:\n", false, std::nullopt},
      {"codex", "[mcp_servers.\"lumetra\"]\nurl = \"http://127.0.0.1:1\"\n", true,
       "http://127.0.0.1:1"},
      {"codex", "notes = \"\"\"\n[mcp_servers.lumetra]\n\"\"\"\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path home = m_temp.path() / "discovery";
    // The rows share one home folder, so it is emptied first; otherwise a config file left by an
    // earlier row could still be there for discovery to see. For the first row there is nothing to
    // remove, which is no error.
    fs::remove_all(home);
    const ic::Harness wanted = harness_of(c.id, home);
    fs::create_directories(wanted.candidate.config_path.parent_path());
    // The harness gives the full path of its config file while the helper takes one relative to
    // the temporary folder, hence the conversion.
    m_temp.write(fs::relative(wanted.candidate.config_path, m_temp.path()).string(), c.text);
    // The three folders passed in all lie inside the temporary one, which keeps the lookup on the
    // file just written.
    const auto found = ic::discover_harnesses(home, home, home / "AppData");
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const ic::Harness& h) { return h.candidate.id == c.id; });
    // The harness must be listed even when it has no lumetra entry; absence shows in has_lumetra.
    // The assertion also guards the iterator used below and ends the test, so later rows do not
    // run.
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->has_lumetra, c.present);
    EXPECT_EQ(it->configured_url, c.url);
  }
}

} // namespace
} // namespace lumetra::editors
