// The text styles (TOML, YAML list, Hermes mapping) on a corpus of files in a temporary
// home folder: configure and remove with the bytes before and after compared, the result
// read back by Python's own readers and by discovery.

#include "text_corpus_fixture.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::editors {
namespace {

using namespace corpus; // NOLINT(google-build-using-namespace): the corpus's own names

// Here our entry is a table. A new one goes at the end of the file, which is right whatever came
// last: in TOML a header closes the table before it, even an item of `[[profiles]]`. The text in
// front must end in a line break first, or the header would run on from `model = "x"`. Whole files
// are compared, so the quotes, order and comments of the rest count too.
std::vector<TextCase> toml_cases() {
  // Keys belong to the header above them, so a missing url goes directly under
  // `[mcp_servers.lumetra]`, before `timeout = 9`; at the end of the file it would fall into
  // `[mcp_servers.other]`. A table that runs a command loses `command` and all of `args`, down to
  // the `] # end` that closes the array three lines further on. `base_url` must not be taken for
  // `url`, although it ends in the same letters.
  const auto C = Op::Configure;
  // Removal takes the sub-tables too, written before or after the table:
  // `[mcp_servers.lumetra.env]` left behind would still define lumetra. It leaves the comment
  // directly above the next table. Blank lines do not pile up: `a = 1`, a blank line and our table
  // at the end become `a = 1` alone, while with `[b]` behind our table one blank line stays. A
  // file with a line `junk`, which is no TOML, still loses our entry.
  const auto R = Op::Remove;
  // Where `changed` is none, the last field holds a part of the expected message. An inline
  // `mcp_servers = {...}` is refused because TOML lets no later header extend it, and a
  // `"command"` in quotes because only a bare key is handled. An inline `lumetra = { url = ... }`
  // can still be re-pointed, as only the address between the quotes changes, but one without a url
  // is refused.
  const std::nullopt_t none = std::nullopt;
  // A file of white space keeps it and gets the same text behind it as a missing file. The CRLF
  // row writes the added bytes out: a blank line, the header, the url and another blank line, each
  // ended with CRLF like the user's line above.
  return {
      {"toml missing", "codex", C, none, true, k_toml_table},
      {"toml empty", "codex", C, "", true, k_toml_table},
      {"toml whitespace only", "codex", C, "  \n\n", true, "  \n\n" + k_toml_table},
      {"toml no final line feed", "codex", C, "model = \"x\"", true,
       "model = \"x\"\n" + k_toml_block},
      {"toml invalid utf-8", "codex", C, "model = \"\xff\"\n", none, none, "not valid UTF-8"},
      {"toml invalid utf-8 remove", "codex", R, "[mcp_servers.lumetra]\n\xff\n", none, none,
       "not valid UTF-8"},
      {"toml byte-order mark", "codex", C, "\xEF\xBB\xBFmodel = \"x\"\n", true,
       "\xEF\xBB\xBFmodel = \"x\"\n" + k_toml_block},
      {"toml comments", "codex", C, "# mine\nmodel = \"x\" # why\n", true,
       "# mine\nmodel = \"x\" # why\n" + k_toml_block},
      {"toml commented-out header is no entry", "codex", C, "# [mcp_servers.lumetra]\n", true,
       "# [mcp_servers.lumetra]\n" + k_toml_block},
      {"toml trailing comma in an array", "codex", C, "args = [1, 2,]\n", true,
       "args = [1, 2,]\n" + k_toml_block},
      {"toml array of tables last", "codex", C, "[[profiles]]\nname = \"a\"\n", true,
       "[[profiles]]\nname = \"a\"\n" + k_toml_block},
      {"toml other servers", "codex", C, "[mcp_servers.other]\nurl = \"http://o\"\n", true,
       "[mcp_servers.other]\nurl = \"http://o\"\n" + k_toml_block},
      {"toml unsorted keys", "codex", C, "z = 1\na = 2\n", true, "z = 1\na = 2\n" + k_toml_block},
      {"toml non-ascii", "codex", C, "name = \"caf\u00e9 \u2615\"\n", true,
       "name = \"caf\u00e9 \u2615\"\n" + k_toml_block},
      {"toml already configured", "codex", C,
       "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:8585\"\n", false, none},
      {"toml another port", "codex", C,
       "a = 1\n[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:9000\"\n", true,
       "a = 1\n[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:8585\"\n"},
      {"toml crlf", "codex", C, "model = \"x\"\r\n", true,
       "model = \"x\"\r\n\r\n[mcp_servers.lumetra]\r\nurl = \"http://127.0.0.1:8585\"\r\n\r\n"},
      {"toml header with blanks has its url read", "codex", C,
       "[ mcp_servers.lumetra ]\nurl = \"http://127.0.0.1:9000\"\n", true,
       "[ mcp_servers.lumetra ]\nurl = \"http://127.0.0.1:8585\"\n"},
      // The URL search stays inside our table: another server's url is never touched, and our
      // table without one gets its own.
      {"toml table without url gets one", "codex", C,
       "[mcp_servers.lumetra]\ntimeout = 9\n\n[mcp_servers.other]\nurl = \"http://secret\"\n", true,
       "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:8585\"\ntimeout = 9\n\n"
       "[mcp_servers.other]\nurl = \"http://secret\"\n"},
      // A command of its own is another form of entry: it makes way for the URL.
      {"toml table running a command gets the url in its place", "codex", C,
       "[mcp_servers.lumetra]\ncommand = \"x\"\nargs = [\n  \"a\", # why\n  \"b\",\n] # end\n"
       "timeout = 9\n",
       true, "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:8585\"\ntimeout = 9\n"},
      {"toml command with a quoted key refused", "codex", C,
       "[mcp_servers.lumetra]\n\"command\" = \"x\"\n", none, none,
       "the command key of the lumetra entry is not written as a bare key on lines of its own"},
      {"toml base_url is not our url", "codex", C,
       "[mcp_servers.lumetra]\nbase_url = \"http://b\"\nurl = \"http://127.0.0.1:9000\"\n", true,
       "[mcp_servers.lumetra]\nbase_url = \"http://b\"\nurl = \"http://127.0.0.1:8585\"\n"},
      {"toml inline table refused", "codex", C, "mcp_servers = { other = { url = \"o\" } }\n", none,
       none, "would not be valid TOML"},
      {"toml entry as inline member is re-pointed", "codex", C,
       "[mcp_servers]\nlumetra = { url = \"http://127.0.0.1:9000\" }\n", true,
       "[mcp_servers]\nlumetra = { url = \"http://127.0.0.1:8585\" }\n"},
      {"toml entry as inline member without url refused", "codex", C,
       "[mcp_servers]\nlumetra = { command = \"x\" }\n", none, none, "an inline table"},
      {"toml entry as dotted keys removal refused", "codex", R, "mcp_servers.lumetra.url = \"u\"\n",
       none, none, "dotted keys"},
      {"toml remove keeps the neighbour's line break", "codex", R,
       "model = \"x\"\n[mcp_servers.lumetra]\nurl = \"u\"\n[other]\nk = 1\n", true,
       "model = \"x\"\n[other]\nk = 1\n"},
      {"toml remove takes args and keeps the next table's comment", "codex", R,
       "[mcp_servers.lumetra]\nurl = \"u\"\nargs = [\"x\"]\n\n# other server\n"
       "[mcp_servers.other]\nurl = \"o\"\n",
       true, "# other server\n[mcp_servers.other]\nurl = \"o\"\n"},
      {"toml remove with sub-tables", "codex", R,
       "[mcp_servers.lumetra]\nurl = \"u\"\n\n[mcp_servers.lumetra.env]\nK = \"v\"\n\n[other]\n"
       "x = 1\n",
       true, "[other]\nx = 1\n"},
      {"toml remove a sub-table written before the table", "codex", R,
       "[mcp_servers.lumetra.env]\nK = \"v\"\n\n[mcp_servers.lumetra]\nurl = \"u\"\n", true, ""},
      {"toml remove a sub-table apart from it in a file toml++ does not read", "codex", R,
       "junk\n[mcp_servers.lumetra.env]\nK = 1\n[ mcp_servers.lumetra ]\nurl = \"u\"\n", true,
       "junk\n"},
      {"toml remove header with blanks", "codex", R,
       "a = 1\n\n[ mcp_servers.lumetra ]\nurl = \"u\"\n", true, "a = 1\n"},
      {"toml remove nothing there", "codex", R, "a = 1\n", false, none},
      {"toml remove missing", "codex", R, none, false, none},
      {"toml remove crlf", "codex", R,
       "a = 1\r\n\r\n[mcp_servers.lumetra]\r\nurl = \"u\"\r\n\r\n[b]\r\nc = 2\r\n", true,
       "a = 1\r\n\r\n[b]\r\nc = 2\r\n"},
  };
}

// Here our entry is one item of the list `mcpServers`, known by its `name`. A new item comes
// first, right below the key, with its dash in the column of the items already there: 0, 2 or 4
// spaces in these rows. YAML wants the dashes of one list in one column, so a fixed indentation
// would spoil the other two layouts.
std::vector<TextCase> yaml_cases() {
  const auto C = Op::Configure;
  // An item goes as a whole, from its dash to the next one, also when the name is its second key
  // or another list is nested in it. The key above stays, so `a: 1` and `mcpServers:` remain after
  // the only item has gone. Where our own comment line stands above the key, both of them go as
  // well, unless another item is left: with `- name: mine` in the list, comment and key stay.
  const auto R = Op::Remove;
  // A top-level key cannot follow a root list or a null document in YAML, and a list in brackets
  // has no line on which a block item could go, so these are refused with the file unchanged. In
  // the invalid text, the byte 0xC3 opens a character of two bytes and `(` cannot be the second.
  const std::nullopt_t none = std::nullopt;
  // A neighbour with a url of its own: where it follows our item, a search that ran past ours
  // would change this url and fail the comparison.
  const std::string other = "  - name: other\n    url: http://o\n";
  // The name counts only inside an item of `mcpServers`; at the top level or under `models` it is
  // the user's own, and removal reports false. Comments have no indentation in YAML, so one at
  // column 0 may stand in the middle of an item. Taking it for the end would cut `name: lumetra`
  // off from the `- type: x` above and leave half an item behind.
  return {
      {"yaml missing", "continue", C, none, true, k_yaml_block},
      // What configure appended goes again with our entry; a list the user filled stays.
      {"yaml remove our appended list", "continue", R, "model: x\n" + k_yaml_block, true,
       "model: x\n"},
      {"yaml remove keeps a list with the user's items", "continue", R,
       "model: x\n" + k_yaml_block + "  - name: mine\n", true,
       "model: x\n" + k_comment + "mcpServers:\n  - name: mine\n"},
      {"yaml empty", "continue", C, "", true, k_yaml_block},
      {"yaml whitespace only", "continue", C, "\n\n", true, "\n\n" + k_yaml_block},
      {"yaml invalid utf-8", "continue", C, "name: \xc3\x28\n", none, none, "not valid UTF-8"},
      {"yaml byte-order mark", "continue", C, "\xEF\xBB\xBFname: cfg\n", true,
       "\xEF\xBB\xBFname: cfg\n" + k_yaml_block},
      {"yaml comments", "continue", C, "# config\nname: cfg # x", true,
       "# config\nname: cfg # x\n" + k_yaml_block},
      {"yaml trailing comma in a flow list", "continue", C, "models: [a, b,]\n", true,
       "models: [a, b,]\n" + k_yaml_block},
      {"yaml root list refused", "continue", C, "- a\n- b\n", none, none, "lumetra entry naming"},
      {"yaml null document refused", "continue", C, "null\n", none, none, "lumetra entry naming"},
      {"yaml other servers", "continue", C, "mcpServers:\n" + other, true,
       "mcpServers:\n" + k_yaml_item + other},
      {"yaml list without indentation", "continue", C, "mcpServers:\n- name: other\n  url: o\n",
       true,
       "mcpServers:\n- name: lumetra\n  type: streamable-http\n  url: \"http://127.0.0.1:8585\"\n"
       "- name: other\n  url: o\n"},
      {"yaml list indented by four", "continue", C, "mcpServers:\n    - name: other\n", true,
       "mcpServers:\n    - name: lumetra\n      type: streamable-http\n      url: "
       "\"http://127.0.0.1:8585\"\n    - name: other\n"},
      {"yaml empty list key", "continue", C, "mcpServers:\nmodels: []\n", true,
       "mcpServers:\n" + k_yaml_item + "models: []\n"},
      {"yaml flow list refused", "continue", C, "mcpServers: [{name: other}]\n", none, none,
       "written in flow style"},
      {"yaml unsorted keys", "continue", C, "z: 1\na: 2\n", true, "z: 1\na: 2\n" + k_yaml_block},
      {"yaml non-ascii", "continue", C, "name: caf\u00e9 \u2615\n", true,
       "name: caf\u00e9 \u2615\n" + k_yaml_block},
      {"yaml already configured", "continue", C, "mcpServers:\n" + k_yaml_item, false, none},
      {"yaml another port", "continue", C,
       "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:9000\"\n" + other, true,
       "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:8585\"\n" + other},
      {"yaml another port unquoted crlf", "continue", C,
       "mcpServers:\r\n  - name: lumetra\r\n    url: http://127.0.0.1:9000\r\n", true,
       "mcpServers:\r\n  - name: lumetra\r\n    url: http://127.0.0.1:8585\r\n"},
      {"yaml insert crlf", "continue", C, "mcpServers:\r\n  - name: other\r\n", true,
       "mcpServers:\r\n  - name: lumetra\r\n    type: streamable-http\r\n    url: "
       "\"http://127.0.0.1:8585\"\r\n  - name: other\r\n"},
      {"yaml item without url gets one", "continue", C,
       "mcpServers:\n  - name: lumetra\n    type: streamable-http\n  - name: other\n    url: "
       "http://secret\n",
       true,
       "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:8585\"\n    type: "
       "streamable-http\n  - name: other\n    url: http://secret\n"},
      {"yaml last item without url", "continue", C, "mcpServers:\n  - name: lumetra\n", true,
       "mcpServers:\n  - name: lumetra\n    url: \"http://127.0.0.1:8585\"\n"},
      {"yaml item without url whose name is not first", "continue", C,
       "mcpServers:\n  - type: streamable-http\n    name: lumetra\n", true,
       "mcpServers:\n  - type: streamable-http\n    name: lumetra\n    url: "
       "\"http://127.0.0.1:8585\"\n"},
      // YAML reads a quoted name as the plain one: still our entry.
      {"yaml double-quoted name, another port", "continue", C,
       "mcpServers:\n  - name: \"lumetra\"\n    url: \"http://127.0.0.1:9000\"\n", true,
       "mcpServers:\n  - name: \"lumetra\"\n    url: \"http://127.0.0.1:8585\"\n"},
      {"yaml single-quoted name, configured", "continue", C,
       "mcpServers:\n  - name: 'lumetra'\n    url: \"http://127.0.0.1:8585\"\n", false, none},
      {"yaml remove keeps the neighbour's line break", "continue", R,
       "mcpServers:\n  - name: lumetra\n    url: \"u\"\n  - name: other\n", true,
       "mcpServers:\n  - name: other\n"},
      {"yaml remove indented by four", "continue", R,
       "mcpServers:\n    - name: lumetra\n      url: \"u\"\n    - name: other\n", true,
       "mcpServers:\n    - name: other\n"},
      {"yaml remove item whose name is not first", "continue", R,
       "mcpServers:\n  - url: \"u\"\n    name: lumetra\n  - name: other\n", true,
       "mcpServers:\n  - name: other\n"},
      {"yaml remove an item that holds another of our names", "continue", R,
       "mcpServers:\n- - name: lumetra\n  name: lumetra\n  x: 1\n- name: other\n", true,
       "mcpServers:\n- name: other\n"},
      {"yaml remove the only item", "continue", R, "a: 1\nmcpServers:\n" + k_yaml_item, true,
       "a: 1\nmcpServers:\n"},
      {"yaml remove finds no name outside a list", "continue", R, "name: lumetra\nmodels: []\n",
       false, none},
      {"yaml remove finds nothing in other lists", "continue", R,
       "models:\n  - name: lumetra\n    x: 1\n", false, none},
      {"yaml quoted name, remove", "continue", R, "mcpServers:\n  - name: \"lumetra\"\n", true,
       "mcpServers:\n"},
      {"yaml quoted name that is not first, remove", "continue", R,
       "mcpServers:\n  - url: \"u\"\n    name: 'lumetra'\n  - name: other\n", true,
       "mcpServers:\n  - name: other\n"},
      // A comment line inside an item, at any indentation, does not end the item.
      {"yaml comment at column 0 inside the item, remove", "continue", R,
       "mcpServers:\n  - name: other\n  - type: x\n# note\n    name: lumetra\n    url: u\n"
       "  - name: last\n",
       true, "mcpServers:\n  - name: other\n  - name: last\n"},
      {"yaml comment at column 0 inside the item, another port", "continue", C,
       "mcpServers:\n  - type: streamable-http\n# moved\n    name: lumetra\n    url: "
       "http://127.0.0.1:9000\n",
       true,
       "mcpServers:\n  - type: streamable-http\n# moved\n    name: lumetra\n    url: "
       "http://127.0.0.1:8585\n"},
  };
}

// Here our entry is a key of the mapping `mcp_servers`. A new one comes first, in the column of
// its siblings, with its url two columns deeper. Beside a sibling at 4 spaces, `lumetra:` stands
// at 4 and its url at 6, although the sibling's own url is at 8: only the keys of one mapping have
// to line up.
std::vector<TextCase> hermes_cases() {
  // A bare `lumetra:` at 2 spaces gets its url at 4. Where `timeout: 5` already stands below it at
  // 6, the url goes to 6 as well, since keys of the same mapping must share a column and a url at
  // 4 would make the file invalid.
  const auto C = Op::Configure;
  // Removal takes the key and the deeper lines below it, whatever their indentation, together with
  // both bytes of a CRLF. A comment in the column of the keys belongs to the next one and stays.
  // After the only entry has gone, `mcp_servers:` is left without a value, which YAML reads as
  // null.
  const auto R = Op::Remove;
  // `~` is another spelling of null, and refused like it. A flow mapping directly on `mcp_servers`
  // is refused too, while `other: {}` inside a block mapping is merely a neighbour's value and
  // does no harm. The invalid bytes encode half of a surrogate pair, which UTF-8 forbids.
  const std::nullopt_t none = std::nullopt;
  // The first two rows are a pair: what is written for a missing file is taken off again, comment
  // and key included, when it stands behind `model: x`.
  return {
      {"hermes missing", "hermes", C, none, true, k_hermes_block},
      {"hermes remove our appended mapping", "hermes", R, "model: x\n" + k_hermes_block, true,
       "model: x\n"},
      {"hermes empty", "hermes", C, "", true, k_hermes_block},
      {"hermes whitespace only", "hermes", C, " \n", true, " \n" + k_hermes_block},
      {"hermes invalid utf-8", "hermes", C, "model: \xed\xa0\x80\n", none, none, "not valid UTF-8"},
      {"hermes comments", "hermes", C, "# hermes\nmodel: x # y\n", true,
       "# hermes\nmodel: x # y\n" + k_hermes_block},
      {"hermes byte-order mark", "hermes", C, "\xEF\xBB\xBFmodel: x\n", true,
       "\xEF\xBB\xBFmodel: x\n" + k_hermes_block},
      {"hermes trailing comma in a flow list", "hermes", C, "models: [a, b,]\n", true,
       "models: [a, b,]\n" + k_hermes_block},
      {"hermes root list refused", "hermes", C, "- a\n", none, none, "lumetra entry naming"},
      {"hermes null document refused", "hermes", C, "~\n", none, none, "lumetra entry naming"},
      {"hermes unsorted keys", "hermes", C, "z: 1\na: 2\n", true, "z: 1\na: 2\n" + k_hermes_block},
      {"hermes remove crlf", "hermes", R,
       "mcp_servers:\r\n  lumetra:\r\n    url: u\r\n  other: {}\r\n", true,
       "mcp_servers:\r\n  other: {}\r\n"},
      {"hermes other servers", "hermes", C, "mcp_servers:\n  other:\n    url: http://o\n", true,
       "mcp_servers:\n  lumetra:\n    url: \"http://127.0.0.1:8585\"\n  other:\n    url: "
       "http://o\n"},
      {"hermes indented by four", "hermes", C, "mcp_servers:\n    other:\n        url: o\n", true,
       "mcp_servers:\n    lumetra:\n      url: \"http://127.0.0.1:8585\"\n    other:\n        "
       "url: o\n"},
      {"hermes flow mapping refused", "hermes", C, "mcp_servers: {other: {url: o}}\n", none, none,
       "written in flow style"},
      {"hermes non-ascii", "hermes", C, "model: caf\u00e9\n", true,
       "model: caf\u00e9\n" + k_hermes_block},
      {"hermes already configured", "hermes", C,
       "mcp_servers:\n  lumetra:\n    url: \"http://127.0.0.1:8585\"\n", false, none},
      {"hermes another port", "hermes", C,
       "mcp_servers:\n  lumetra:\n    url: http://127.0.0.1:9000\n", true,
       "mcp_servers:\n  lumetra:\n    url: http://127.0.0.1:8585\n"},
      {"hermes url after other keys", "hermes", C,
       "mcp_servers:\n  lumetra:\n    timeout: 5\n    url: \"http://127.0.0.1:9000\"\n", true,
       "mcp_servers:\n  lumetra:\n    timeout: 5\n    url: \"http://127.0.0.1:8585\"\n"},
      {"hermes key without url gets one", "hermes", C,
       "mcp_servers:\n  lumetra:\n  other:\n    url: http://secret\n", true,
       "mcp_servers:\n  lumetra:\n    url: \"http://127.0.0.1:8585\"\n  other:\n    url: "
       "http://secret\n"},
      {"hermes key without url among its keys", "hermes", C,
       "mcp_servers:\n  lumetra:\n      timeout: 5\n", true,
       "mcp_servers:\n  lumetra:\n      url: \"http://127.0.0.1:8585\"\n      timeout: 5\n"},
      {"hermes crlf", "hermes", C, "mcp_servers:\r\n  other: {}\r\n", true,
       "mcp_servers:\r\n  lumetra:\r\n    url: \"http://127.0.0.1:8585\"\r\n  other: {}\r\n"},
      {"hermes remove keeps the neighbours", "hermes", R,
       "model: x\nmcp_servers:\n  lumetra:\n    url: \"u\"\n  # the other one\n  other: {}\n", true,
       "model: x\nmcp_servers:\n  # the other one\n  other: {}\n"},
      {"hermes remove the only entry", "hermes", R,
       "model: x\nmcp_servers:\n  lumetra:\n    url: \"u\"\n", true, "model: x\nmcp_servers:\n"},
      {"hermes remove indented by four", "hermes", R,
       "mcp_servers:\n    lumetra:\n        url: u\n    other: {}\n", true,
       "mcp_servers:\n    other: {}\n"},
      {"hermes remove finds nothing in other mappings", "hermes", R,
       "models:\n  lumetra:\n    x: 1\n", false, none},
  };
}

// Lines ended by a carriage return alone, as YAML reads them (the fuzzer's finding: a last
// line `name: lumetra\r` was not seen as an entry, and the line feed added after it turned
// it into one ahead of ours). Inserted lines use the file's break; an entry whose URL can't
// be found is left alone; the user's breaks are kept.
std::vector<TextCase> lone_cr_cases() {
  // In the rows with mixed breaks, the inserted ones match the first break of the file. After `a:
  // 1\r\nb: 2\r` the new lines end in CRLF, though the last one of the user ends in a carriage
  // return. With `a\r[ mcp_servers.lumetra ]\n`, a carriage return and the url go in after the
  // header, and the old line feed then ends the url line.
  const auto C = Op::Configure;
  // The carriage return has to count as the end of a line here as well: otherwise `a = 1` and our
  // table would be one line, and removal would either miss the entry or take the user's key with
  // it.
  const auto R = Op::Remove;
  // The one failing row has to leave its bytes alone, including the carriage return, space and
  // line feed in its middle.
  const std::nullopt_t none = std::nullopt;
  // The expected texts are written out because the order of the keys depends on the path taken: an
  // item put into an existing list has `type` before `url`, one appended together with its list
  // has `url` before `type`.
  return {
      {"lone cr fuzzer finding", "continue", C, "ume\r \nname: lumetra\r", none, none,
       "not part of a list item"},
      // A top-level name is the file's own, not a server: the list is added beside it.
      {"lone cr name outside a list at the end", "continue", C, "models: []\rname: lumetra\r", true,
       "models: []\rname: lumetra\r# Lumetra MCP \u2014 added by lumetra-mcp "
       "installer\rmcpServers:\r"
       "  - name: lumetra\r    url: \"http://127.0.0.1:8585\"\r    type: streamable-http\r"},
      {"lone cr yaml insert", "continue", C, "mcpServers:\r  - name: other\r", true,
       "mcpServers:\r  - name: lumetra\r    type: streamable-http\r    url: "
       "\"http://127.0.0.1:8585\"\r  - name: other\r"},
      {"lone cr yaml append", "continue", C, "name: cfg\r", true,
       "name: cfg\r# Lumetra MCP \u2014 added by lumetra-mcp installer\rmcpServers:\r  - name: "
       "lumetra\r    url: \"http://127.0.0.1:8585\"\r    type: streamable-http\r"},
      {"lone cr yaml append without a final break", "continue", C, "a: 1\rb: 2", true,
       "a: 1\rb: 2\r# Lumetra MCP \u2014 added by lumetra-mcp installer\rmcpServers:\r  - name: "
       "lumetra\r    url: \"http://127.0.0.1:8585\"\r    type: streamable-http\r"},
      {"lone cr after crlf lines", "continue", C, "a: 1\r\nb: 2\r", true,
       "a: 1\r\nb: 2\r" +
           std::string("# Lumetra MCP \u2014 added by lumetra-mcp installer\r\nmcpServers:\r\n  - "
                       "name: lumetra\r\n    url: \"http://127.0.0.1:8585\"\r\n    type: "
                       "streamable-http\r\n")},
      {"lone cr yaml another port unquoted", "continue", C,
       "mcpServers:\r  - name: lumetra\r    url: http://127.0.0.1:9000\r", true,
       "mcpServers:\r  - name: lumetra\r    url: http://127.0.0.1:8585\r"},
      {"lone cr yaml remove", "continue", R,
       "mcpServers:\r  - name: lumetra\r    url: u\r  - name: other\r", true,
       "mcpServers:\r  - name: other\r"},
      // toml++ does not read a lone carriage return, so the lines alone find the entry.
      {"lone cr toml header with blanks gets its url", "codex", C, "a\r[ mcp_servers.lumetra ]\n",
       true, "a\r[ mcp_servers.lumetra ]\rurl = \"http://127.0.0.1:8585\"\n"},
      {"lone cr toml header with blanks another port", "codex", C,
       "a\r[ mcp_servers.lumetra ]\rurl = \"http://127.0.0.1:9000\"\r", true,
       "a\r[ mcp_servers.lumetra ]\rurl = \"http://127.0.0.1:8585\"\r"},
      {"lone cr hermes insert", "hermes", C, "mcp_servers:\r  other: {}\r", true,
       "mcp_servers:\r  lumetra:\r    url: \"http://127.0.0.1:8585\"\r  other: {}\r"},
      {"lone cr hermes key outside the mapping", "hermes", C, "a: 1\rlumetra:\r", true,
       "a: 1\rlumetra:\r# Lumetra MCP \u2014 added by lumetra-mcp installer\rmcp_servers:\r  "
       "lumetra:\r"
       "    url: \"http://127.0.0.1:8585\"\r"},
      {"lone cr toml header at the end gets a url", "codex", C, "[mcp_servers.lumetra]\r", true,
       "[mcp_servers.lumetra]\rurl = \"http://127.0.0.1:8585\"\r"},
      {"lone cr toml remove", "codex", R, "a = 1\r[mcp_servers.lumetra]\rurl = \"u\"\r", true,
       "a = 1\r"},
  };
}

// GoogleTest makes a new fixture object for each test, so the tables do not share its state, and a
// failure already names the style by its test.
TEST_F(TextCorpus, Toml) {
  run_all(toml_cases());
}

TEST_F(TextCorpus, YamlList) {
  run_all(yaml_cases());
}

TEST_F(TextCorpus, HermesMapping) {
  run_all(hermes_cases());
}

// This table mixes the three styles; the id in each row chooses the one that applies.
TEST_F(TextCorpus, LoneCarriageReturns) {
  run_all(lone_cr_cases());
}

// Adding and then removing the entry gives the file back byte for byte, and a second add
// changes nothing.
TEST_F(TextCorpus, AddTwiceThenRemoveRestoresTheFile) {
  // The text is both the input and the result expected at the end of the round.
  struct Round {
    const char* id;
    std::string text;
  };
  // Both places for the entry are covered: appended at the end for codex, inserted below an
  // existing key for the two YAML styles. The CRLF row demands that removal takes back the blank
  // lines added around the table, with their carriage returns. Each text that is not empty ends in
  // a line break; one that did not would gain a break on configure, which the last comparison
  // would then need to see taken back.
  const Round rounds[] = {
      {"codex", ""},
      {"codex", "model = \"x\"\n\n[mcp_servers.other]\nurl = \"o\"\n"},
      {"codex", "a = 1\r\n"},
      {"continue", "mcpServers:\n  - name: other\n"},
      {"continue", "mcpServers:\n- name: other\n"},
      {"hermes", "mcp_servers:\n  other: {}\nmodel: x\n"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.text);
    // Rounds with the same id share a home and so a config path. That works because each round
    // writes its own text before the first call.
    const ic::Harness harness = harness_of(round.id, m_temp.path() / round.id);
    fs::create_directories(harness.candidate.config_path.parent_path());
    m_temp.write(fs::relative(harness.candidate.config_path, m_temp.path()).string(), round.text);
    // The first add must report a change, or the round would prove nothing about undoing one.
    EXPECT_THAT(ic::configure_harness(harness, 8585), has_value(true));
    // Kept for the comparison after the second add. The false returned there only says that
    // nothing changed; the bytes show it.
    const std::string configured = test::read_text(harness.candidate.config_path);
    EXPECT_THAT(ic::configure_harness(harness, 8585), has_value(false));
    EXPECT_EQ(test::read_text(harness.candidate.config_path), configured);
    // Works on the configured file, before anything else has touched it, so the only bytes to take
    // out are those that configure put in.
    EXPECT_THAT(test_support::removed_any(harness), has_value(true));
    if (round.text.empty()) {
      // A file with nothing but our entry goes.
      EXPECT_FALSE(fs::exists(harness.candidate.config_path));
    } else {
      EXPECT_EQ(test::read_text(harness.candidate.config_path), round.text);
    }
    // A second removal finds nothing and is no error, also in the round where the file itself has
    // gone.
    EXPECT_THAT(test_support::removed_any(harness), has_value(false));
  }
}

// Port 9000 appears in each text, which shows that the address is built from the argument. None of
// the texts ends in a line break, unlike the same lines in a written file.
TEST(TextPreview, ShowsTheEntryOfEachStyle) {
  const fs::path home = "/h";
  // The table header carries the full path of the entry, so this text can be pasted into a file as
  // it stands.
  EXPECT_EQ(ic::preview_harness(harness_of("codex", home), 9000),
            "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:9000\"");
  // Shown from column 0 and without the `mcpServers` key above it. The keys are in the order used
  // for an appended list, with `url` before `type`.
  EXPECT_EQ(ic::preview_harness(harness_of("continue", home), 9000),
            "- name: lumetra\n  url: \"http://127.0.0.1:9000\"\n  type: streamable-http");
  // The key of the entry is shown, but not the `mcp_servers` mapping it has to be put under.
  EXPECT_EQ(ic::preview_harness(harness_of("hermes", home), 9000),
            "lumetra:\n  url: \"http://127.0.0.1:9000\"");
}

} // namespace
} // namespace lumetra::editors
