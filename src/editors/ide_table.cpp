// The table of known editor and agent configuration locations.

#include "editors/ide_config.hpp"

#include "editors/ide_styles.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;

// Turns a fixed table of editor locations into candidates with full paths, and words the setup
// steps for editors that are configured by hand. candidate_configs walks the rows in table order,
// picks the project, home or application data folder that a row names, and joins the row's
// relative path to it. Manual rows have no file, only a folder that shows the editor is there, and
// manual_steps gives their instructions. lumetra_server_url is the one place that spells the
// server's address. No file is touched here.
enum class Base : std::uint8_t { Project, Home, AppData, None };

// One row as written in the table: the base folder and the components below it (slashes),
// the detect folder when it is not the file's parent, and the JSON keys of the row.
struct Row {
  // Not unique: an editor with several possible files has a row for each, all with the same id.
  const char* id;
  const char* label;
  Base base;
  // Empty in the Manual rows, whose base is None; no path is built from it then.
  const char* file;
  Base detect_base; // None: the parent of the file
  // Read only when detect_base is not None, so the rows that use the file's parent leave it empty.
  const char* detect;
  ConfigType type;
  const char* section;
  const char* url_key; // nullptr: none
};

constexpr ConfigType k_json = ConfigType::Json;
constexpr Base P = Base::Project;
constexpr Base H = Base::Home;
constexpr Base A = Base::AppData;
constexpr Base N = Base::None;

// The order is significant: it is the order of discovery and of the rows of one id.
constexpr std::array k_rows{
    Row{"cursor", "Cursor", H, ".cursor/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"cursor", "Cursor", A, "Cursor/User/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"windsurf", "Windsurf", H, ".codeium/windsurf/mcp_config.json", N, "", k_json, "mcpServers",
        "serverUrl"},
    Row{"claude-code", "Claude Code", P, ".mcp.json", H, ".claude", k_json, "mcpServers", "url"},
    Row{"claude-code", "Claude Code", H, ".claude.json", H, ".claude", k_json, "mcpServers", "url"},
    Row{"claude-code", "Claude Code", H, ".claude/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"claude-desktop", "Claude Desktop", A, "Claude/claude_desktop_config.json", N, "",
        ConfigType::JsonBridge, "mcpServers", nullptr},
    Row{"warp", "Warp", H, ".warp/.mcp.json", H, ".warp", k_json, "mcpServers", "url"},
    Row{"warp", "Warp", H, ".warp/mcp.json", H, ".warp", k_json, "mcpServers", "url"},
    Row{"warp", "Warp", H, ".local/state/warp-terminal/.mcp.json", N, "", k_json, "mcpServers",
        "url"},
    Row{"warp", "Warp", A, "Warp/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"cline", "Cline", H, ".cline/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"roo-code", "Roo Code", H, ".roo-code/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"antigravity", "Antigravity", H, ".gemini/settings.json", N, "", k_json, "mcpServers",
        "serverUrl"},
    Row{"antigravity", "Antigravity", H, ".gemini/config/mcp_config.json", N, "", k_json,
        "mcpServers", "serverUrl"},
    Row{"devin", "Devin", P, ".devin/config.json", N, "", k_json, "mcpServers", "serverUrl"},
    Row{"devin", "Devin", H, ".devin/config.json", N, "", k_json, "mcpServers", "serverUrl"},
    Row{"trae", "Trae", H, ".trae/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"trae", "Trae", A, "Trae/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"factory", "Factory Droid", H, ".factory/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"openclaw", "OpenClaw", H, ".openclaw/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"qodo", "Qodo", H, ".qodo/mcp.json", N, "", k_json, "mcpServers", "url"},
    Row{"vscode", "VS Code", P, ".vscode/mcp.json", N, "", ConfigType::JsonVsCode, "servers",
        "url"},
    Row{"vscode", "VS Code", A, "Code/User/mcp.json", N, "", ConfigType::JsonVsCode, "servers",
        "url"},
    Row{"zed", "Zed", H, ".config/zed/settings.json", N, "", ConfigType::Zed, "", nullptr},
    Row{"zed", "Zed", P, ".zed/settings.json", N, "", ConfigType::Zed, "", nullptr},
    Row{"codex", "OpenAI Codex", H, ".codex/config.toml", N, "", ConfigType::Toml, "", nullptr},
    Row{"codex", "OpenAI Codex", A, "Codex/config.toml", N, "", ConfigType::Toml, "", nullptr},
    Row{"continue", "Continue", H, ".continue/config.yaml", N, "", ConfigType::Yaml, "", nullptr},
    Row{"hermes", "Hermes", H, ".hermes/config.yaml", N, "", ConfigType::Hermes, "", nullptr},
    Row{"jetbrains", "IntelliJ / JetBrains IDEs (2025.2+)", N, "", A, "JetBrains",
        ConfigType::Manual, "", nullptr},
    Row{"neovim", "Neovim (mcphub.nvim)", N, "", H, ".config/nvim", ConfigType::Manual, "",
        nullptr},
    Row{"helix", "Helix", N, "", H, ".config/helix", ConfigType::Manual, "", nullptr},
    Row{"emacs", "Emacs (mcp.el)", N, "", H, ".emacs.d", ConfigType::Manual, "", nullptr},
};

// The instruction lines of the Manual rows, naming `url`.
std::vector<std::string> manual_steps_of(std::string_view id, std::string_view url) {
  // The ids are compared as text with those in the table, so renaming a Manual row means changing
  // its branch here too.
  if (id == "jetbrains") {
    // In the format strings a doubled brace prints one brace and the single pair takes the URL, so
    // the JSON line ends up with ordinary nesting around it.
    return {"1. Go to Settings | Tools | AI Assistant | Model Context Protocol (MCP)",
            "2. Click + Add, then select HTTP transport",
            "3. Paste this JSON configuration:",
            fmt::format(R"(   {{"mcpServers": {{"lumetra": {{"url": "{}"}}}}}})", url),
            "4. Click OK, then Apply \u2014 a green status light confirms connection.",
            "",
            "Works in IntelliJ IDEA, PyCharm, WebStorm, GoLand, Rider, CLion, and all",
            "other JetBrains IDEs version 2025.2 and later."};
  }
  if (id == "neovim") {
    return {"  To configure Lumetra in Neovim via mcphub.nvim:",
            "  1. In your mcphub.nvim configuration, add to servers:",
            fmt::format(R"(     lumetra = {{ url = "{}" }})", url),
            "  2. Run :MCPHub to start the connection."};
  }
  if (id == "helix") {
    return {"  To configure Lumetra in Helix:", "  1. Add to ~/.config/helix/config.toml:",
            "     [editor.mcp.servers.lumetra]", fmt::format(R"(     url = "{}")", url)};
  }
  // The last set of steps has no test of its own: an id not matched above gets the Emacs text, so
  // a new Manual row needs a branch before this.
  return {"  To configure Lumetra in Emacs using mcp.el:", "  1. Add to your init.el:",
          "     (use-package mcp",
          fmt::format(R"(       :config (mcp-connect-http "lumetra" "{}")))", url)};
}

// `base` joined with each slash-separated component of `relative`.
fs::path join(const fs::path& base, std::string_view relative) {
  fs::path path = base;
  std::size_t start = 0;
  // For ".cursor/mcp.json" the first round finds the slash at 7, appends ".cursor" and moves start
  // to 8; the second finds no slash, appends "mcp.json" and leaves the loop.
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    // Appending one component at a time lets fs::path put in the separator of the platform, so the
    // table can use forward slashes throughout.
    path /= fs::path(std::string(relative.substr(start, end - start)));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return path;
}

} // namespace

std::string_view config_type_name(ConfigType type) {
  return detail::style_ops(type).name;
}

std::string lumetra_server_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

std::optional<std::vector<std::string>> manual_steps(const Candidate& candidate,
                                                     std::uint16_t port) {
  // None tells the caller that the row is not set up by hand.
  if (candidate.config_type != ConfigType::Manual) {
    return std::nullopt;
  }
  return manual_steps_of(candidate.id, lumetra_server_url(port));
}

std::vector<Candidate> candidate_configs(const fs::path& project, const fs::path& home,
                                         const fs::path& app_data) {
  // Returns a reference to one of the three arguments, so no path is copied. None shares the home
  // branch only to complete the switch: both calls below test for it first.
  auto base_path = [&](Base base) -> const fs::path& {
    switch (base) {
    case Base::Project:
      return project;
    case Base::AppData:
      return app_data;
    case Base::Home:
    case Base::None:
      break;
    }
    return home;
  };
  std::vector<Candidate> rows;
  rows.reserve(k_rows.size());
  for (const Row& row : k_rows) {
    Candidate c;
    c.id = row.id;
    c.label = row.label;
    c.config_type = row.type;
    c.section_key = row.section;
    // Manual rows skip this and keep an empty config_path.
    if (row.base != Base::None) {
      c.config_path = join(base_path(row.base), row.file);
    }
    // Set for files inside the project alone; rows under home or application data leave it at its
    // default.
    if (row.base == Base::Project) {
      c.confined_to = project;
    }
    // Needs config_path to be set already. The parent serves when the file has a folder of its
    // own, as with ".cursor/mcp.json". The parent of ".claude.json" is the home folder itself,
    // which says nothing about the editor, so that row names ".claude" instead.
    c.detect_dir = row.detect_base == Base::None ? c.config_path.parent_path()
                                                 : join(base_path(row.detect_base), row.detect);
    // A null key must not be assigned as a string; such rows keep the field's default.
    if (row.url_key != nullptr) {
      c.url_key = row.url_key;
    }
    // Chosen by id and not by a table column, so it applies to each of the claude-code rows, in
    // the project and under home alike.
    if (c.id == "claude-code") {
      c.transport_type = "http";
    }
    rows.push_back(std::move(c));
  }
  return rows;
}

} // namespace lumetra::editors::ide_config
