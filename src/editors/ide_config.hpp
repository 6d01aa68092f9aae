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
  // How the existing entry differs from the form configure writes, when it does (another
  // transport, no URL, another type), worded to follow "it": "runs npx -y mcp-remote
  // http://127.0.0.1:9000", "names no URL". Configure replaces such an entry.
  std::optional<std::string> other_form;
  // Where the file holds a `lumetra` entry that is not ours (one an editor keeps per project),
  // as its members' names; shown to the user as such, never counted as configured.
  std::optional<std::string> entry_elsewhere;
  // Why its file, which is there, could not be read as its style (naming the file): it then
  // counts as not configured, and this is what the user is told of it.
  std::optional<Error> read_problem;
  // The other rows of this id whose files hold our entry too (an editor's file in the project
  // beside the user's own), in table order: listed with this one, and removed with it.
  std::vector<Harness> also_in;
};

// How a harness's entry stands against the one configure writes for the service.
enum class Standing : std::uint8_t {
  Absent,     // no entry of ours (also every Manual harness)
  Configured, // the entry configure writes, naming the service's address
  WrongPort,  // that form, naming another address
  OtherForm,  // an entry configure replaces: another transport, no URL, another type
};

// The one judgement of a harness's entry, for the service on `port`: the list, the wizard,
// the dashboard and configure all ask it.
[[nodiscard]] Standing standing_of(const Harness& harness, std::uint16_t port);

// Whether two URLs name the same server: the scheme and host without regard to case, the
// loopback names (localhost, 127.0.0.1, [::1]) alike, a port left out as the scheme's own,
// and a path with a trailing slash as the one without.
[[nodiscard]] bool same_server_url(std::string_view a, std::string_view b);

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

// The row discover_harnesses chooses for harness `id`, found without reading any file; none
// when the harness is not present.
[[nodiscard]] std::optional<Candidate> installed_row(std::string_view id,
                                                     const std::filesystem::path& project,
                                                     const std::filesystem::path& home,
                                                     const std::filesystem::path& app_data);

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

// Writes the entry for lumetra_server_url(port): a new one, the URL of one on another
// address, or ours in place of one in another form, every other member of the user's kept.
// True when the file was written, false when it already held that entry (standing_of says
// Configured) or the style is Manual. Fails with "failed to configure <label>" above the
// cause; a file that exists but cannot be read, parsed or safely edited, that the user may
// not write, or that leads out of its `confined_to` folder is left as it is, and the cause
// says what to add by hand where that is the way out.
[[nodiscard]] Result<bool> configure_harness(const Harness& harness, std::uint16_t port);

// Removes the entry from the harness's file and from every file of `also_in`, each only
// when it holds it: the files written, in that order (none: there was nothing to remove). A
// file left with nothing but what configure wrote (the entry and the empty section or table
// around it) is removed. Fails with "failed to remove <label> configuration" above the cause,
// naming the files it was removed from before; the files configure_harness leaves alone are
// left alone here too.
[[nodiscard]] Result<std::vector<std::filesystem::path>> remove_harness(const Harness& harness);

// The snippet that shows what configure_harness would write. Never fails.
[[nodiscard]] std::string preview_harness(const Harness& harness, std::uint16_t port);

// The pretty form of `value` without its first and last lines and one level (two blanks)
// of indentation, no final line feed.
[[nodiscard]] std::string format_json_preview(const nlohmann::json& value);

} // namespace lumetra::editors::ide_config
