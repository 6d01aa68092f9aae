#pragma once
// Editor and agent ("harness") integration: the table of known configuration locations,
// discovery of the harnesses present on the machine, and the writer that adds, removes and
// previews the MCP server entry `lumetra` in each file style.
//
// Reading never fails: a missing path, a failed query, text that is not UTF-8 or a document
// that does not parse counts as "not there". Writing returns an error naming the harness.
// Every file is read again on every call; nothing is cached and no state is kept, so the
// functions may run on any thread.

#include "common/error.hpp"
#include "editors/folders.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::editors::ide_config {

// The file style of a harness's configuration.
enum class ConfigType : std::uint8_t {
  Json,       // entries under a section member, naming the URL
  JsonVsCode, // entries under `servers`, with a `type` beside the URL
  JsonBridge, // entries run `npx` with the `mcp-remote` bridge, the URL as an argument
  Toml,       // an `[mcp_servers.lumetra]` table
  Yaml,       // an item `name: lumetra` of the `mcpServers` list
  Zed,        // entries under `context_servers`, running the bridge
  Hermes,     // a key `lumetra:` under the `mcp_servers` mapping
  Manual,     // nothing is written; the user follows instruction lines
};

// "Json", "JsonVsCode", ..., "Manual".
[[nodiscard]] std::string_view config_type_name(ConfigType type);

// One row of the table of known locations. Several rows may share an id: alternative
// locations of one harness, tried in table order.
struct Candidate {
  std::string id;
  std::string label;
  std::filesystem::path config_path; // empty for Manual rows
  std::filesystem::path detect_dir;  // whose existence shows the harness is installed
  ConfigType config_type = ConfigType::Manual;
  std::string section_key; // "mcpServers" or "servers"; empty for the non-JSON-section styles
  std::optional<std::string> url_key;        // Json and JsonVsCode rows only
  std::optional<std::string> transport_type; // "http" on the claude-code rows only
  // The project folder on the project-relative rows: a file there that leads out of it through
  // a symbolic link is never written (a cloned repository must not point our writes
  // elsewhere). Empty on the other rows, whose links are followed wherever they lead.
  std::filesystem::path confined_to;
};

// One discovered harness: the chosen row and what its file holds now.
struct Harness {
  Candidate candidate; // the chosen row; its file need not exist when the detect folder chose it
  std::optional<std::string> configured_url; // the URL the existing entry names
  std::optional<std::string> entry_type;     // the existing entry's `type` (transport rows)
  bool installed = true;
  bool has_lumetra = false;
  // Where the file holds a `lumetra` entry that is not ours (one an editor keeps per project),
  // as its members' names; shown to the user as such, never counted as configured.
  std::optional<std::string> entry_elsewhere;
  // Why its file, which is there, could not be read as its style (naming the file): it then
  // counts as not configured, and this is what the user is told of it.
  std::optional<Error> read_problem;
};

// "http://127.0.0.1:<port>", no trailing slash: the URL written into editors.
[[nodiscard]] std::string lumetra_server_url(std::uint16_t port);

// The instruction lines of a Manual row, naming `lumetra_server_url(port)`; none for the
// other styles.
[[nodiscard]] std::optional<std::vector<std::string>> manual_steps(const Candidate& candidate,
                                                                   std::uint16_t port);

// The table of known locations, in its fixed order, on the project (P), home (H) and
// roaming application-data (A) folders. The command line passes its current folder as the
// project; the dashboard passes the home folder, so project rows resolve under it.
[[nodiscard]] std::vector<Candidate> candidate_configs(const std::filesystem::path& project,
                                                       const std::filesystem::path& home,
                                                       const std::filesystem::path& app_data);

// The harnesses present on the machine, one per id, in table order of their ids: the first
// row whose file exists, else the first whose detect folder exists.
[[nodiscard]] std::vector<Harness> discover_harnesses(const std::filesystem::path& project,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& app_data);

// ---- JSON styles ----------------------------------------------------------------------

// The parsed document at `path` (its text after a byte order mark), or none: nothing there,
// unreadable, not UTF-8, not strict JSON (no comments, no trailing commas) or nested deeper than
// json::k_max_depth (common/json_document.hpp), so that no walk over it recurses unbounded.
// Text that is empty after trimming white space gives an empty object. Objects keep their
// members in ascending byte order of their names; a repeated name replaces the earlier one.
[[nodiscard]] std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// As read_json on text already read, whose byte order mark is refused; `problem` receives
// why the text gave no document.
[[nodiscard]] std::optional<nlohmann::json> parse_json_text(std::string_view text,
                                                            std::string* problem = nullptr);

// The `lumetra` member of `object[key]` when that is an object holding one; else none.
[[nodiscard]] const nlohmann::json* section_entry(const nlohmann::json& object,
                                                  std::string_view key);

// Whether `document` holds our entry: a `lumetra` member in its top-level `key` section, the
// one entry that configure writes and remove removes. An entry further down (an editor's
// per-project servers) is someone else's: json_entry_elsewhere says where it is.
[[nodiscard]] bool has_lumetra_json(const nlohmann::json& document, std::string_view key);
// The same entry, which must run "npx" with "mcp-remote" among its `args`.
[[nodiscard]] bool has_lumetra_json_bridge(const nlohmann::json& document, std::string_view key);
// Where a `lumetra` member of a `key` section below the top level is, as member names joined
// by " \u203a " (the first one, depth first in name order); none when there is none.
[[nodiscard]] std::optional<std::string> json_entry_elsewhere(const nlohmann::json& document,
                                                              std::string_view key);
// A copy of the `lumetra` entry of the top-level section.
[[nodiscard]] std::optional<nlohmann::json> json_lumetra_entry(const std::filesystem::path& path,
                                                               std::string_view section_key);
[[nodiscard]] std::optional<nlohmann::json> json_lumetra_entry_of(const nlohmann::json& document,
                                                                  std::string_view section_key);
// The first element that is a string starting with "http".
[[nodiscard]] std::optional<std::string> first_http_arg(const nlohmann::json& args);
// Some element is exactly the string "mcp-remote".
[[nodiscard]] bool has_mcp_remote_arg(const nlohmann::json& args);

// ---- text styles ----------------------------------------------------------------------

// Presence tests on the text of a TOML, YAML or Hermes file. Each looks at whole lines: a
// table header `[mcp_servers.lumetra]` (blanks allowed inside the brackets), a line
// `name: lumetra` (optionally after the list dash; the name may be in single or double
// quotes, which YAML reads as the same name), a line `lumetra:`; a trailing comment
// is allowed. Text in strings or comments that only looks like one is not meant to count,
// but the tests are line patterns, not parsers.
[[nodiscard]] bool has_lumetra_toml(std::string_view text);
[[nodiscard]] bool has_lumetra_yaml(std::string_view text);
[[nodiscard]] bool has_lumetra_hermes(std::string_view text);

// ---- writer ---------------------------------------------------------------------------

// Writes the entry for lumetra_server_url(port). True when the file was written, false when
// it already held that entry or the style is Manual. Fails with "failed to configure
// <label>" above the cause; a file that exists but cannot be read, parsed or safely edited,
// that the user may not write, or that leads out of its `confined_to` folder is left as it
// is.
[[nodiscard]] Result<bool> configure_harness(const Harness& harness, std::uint16_t port);

// Removes the entry. True when the file was written, false when there was nothing to
// remove. Fails with "failed to remove <label> configuration" above the cause; the files
// configure_harness leaves alone are left alone here too.
[[nodiscard]] Result<bool> remove_harness(const Harness& harness);

// The snippet that shows what configure_harness would write. Never fails.
[[nodiscard]] std::string preview_harness(const Harness& harness, std::uint16_t port);

// The pretty form of `value` without its first and last lines and one level (two blanks)
// of indentation, no final line feed.
[[nodiscard]] std::string format_json_preview(const nlohmann::json& value);

// The pretty form write_json writes: two-space indentation, UTF-8, one final line feed.
[[nodiscard]] std::string pretty_json(const nlohmann::json& value);
// The same for a document read from a file, whose numbers keep how it wrote them (-0 stays -0).
[[nodiscard]] std::string pretty_json_as_read(const nlohmann::json& document);

// Writes `value` pretty-printed to `path`, creating its parent folders. The file is
// replaced atomically (temporary sibling, flush, rename, folder flush): a full disk or a
// crash leaves the old content. A symbolic link is followed and its target replaced; the
// existing file's permission bits are kept.
[[nodiscard]] Status write_json(const std::filesystem::path& path, const nlohmann::json& value);

// The member `key` of `document` (an object), replaced first by an empty object when it is
// missing or not an object.
nlohmann::json& ensure_section(nlohmann::json& document, const std::string& key);

// Replaces the URL of the `lumetra` entry in `text` (a file of `style`: Toml, Yaml or
// Hermes) by `url` and writes the file. False, writing nothing, when the entry names no URL
// that the style's search finds, or already names `url` exactly. The search stays inside
// the entry: it ends at the next table or entry.
[[nodiscard]] Result<bool> rewrite_lumetra_url(const std::filesystem::path& path,
                                               std::string_view text, ConfigType style,
                                               std::string_view url);

} // namespace lumetra::editors::ide_config
