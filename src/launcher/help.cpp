/*
 * Builds the program's help as one string from constant tables and prints it through the console.
 * `help_text` writes the title, the usage line, the sections in table order and then the options,
 * with `append_rows` laying out the rows of both. The tables hold views of string literals, so
 * building the text reads no outside state beyond the palette it is given. `print_help` supplies
 * the default palette.
 */
#include "launcher/help.hpp"

#include "common/product.hpp"
#include "common/utf8.hpp"
#include "launcher/console.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

namespace lumetra::launcher {
namespace {

// A row with an empty `command` continues the description of the row above it; `append_rows` fills
// its command column with spaces.
struct HelpRow {
  std::string_view command;
  std::string_view description;
};

// `rows` does not own its rows: it points into one of the constant arrays below, which live as
// long as the program.
struct HelpSection {
  std::string_view title;
  std::span<const HelpRow> rows;
};

// The longest commands, such as "repos remove <id> [--yes]", take 25 characters, which leaves
// three spaces before the description. A command of 28 or more would run into its description.
constexpr std::size_t k_command_column = 28;

constexpr std::string_view k_tagline = "Local code intelligence for your AI coding editors";

constexpr std::array<HelpRow, 1> k_setup = {{
    {"install [--quiet]", "Set Lumetra up: start the service and connect your editors"},
}};

// The row count is written by hand. One row too many fails to compile, but one too few leaves an
// empty last row, which prints as a line of spaces.
constexpr std::array<HelpRow, 8> k_running = {{
    {"start", "Start Lumetra in the background"},
    {"stop", "Stop Lumetra"},
    {"restart", "Restart Lumetra"},
    {"status [--json]", "Show what Lumetra is doing right now"},
    {"serve [--stdio]", "Run in the foreground, logging to this terminal"},
    {"autostart enable", "Start Lumetra automatically on login"},
    {"autostart disable", "Stop starting Lumetra on login"},
    {"autostart status", "Show whether autostart is registered"},
}};

constexpr std::array<HelpRow, 6> k_code = {{
    {"repos list", "List the repositories Lumetra has indexed"},
    {"repos add <path>", "Index a repository"},
    {"repos reindex <id>", "Re-index a repository from scratch"},
    {"repos archive <id>", "Stop indexing, keep what was indexed"},
    {"repos restore <id>", "Resume indexing an archived repository"},
    {"repos remove <id> [--yes]", "Forget a repository entirely"},
}};

constexpr std::array<HelpRow, 8> k_editors = {{
    {"setup ides [list]", "Show which editors are connected"},
    {"setup ides configure <id>", "Connect Lumetra to an editor"},
    {"setup ides remove <id>", "Disconnect Lumetra from an editor"},
    {"setup rules [list]", "Show which agents are told to use Lumetra first"},
    {"setup rules enable <id>", "Tell an agent to use Lumetra first"},
    {"setup rules disable <id>", "Undo that"},
    {"setup skills [list]", "Show where the Lumetra skill is installed"},
    {"setup skills install <id>", "Install the Lumetra skill for an agent"},
}};

constexpr std::array<HelpRow, 5> k_maintenance = {{
    {"update", "Update Lumetra to the latest version"},
    {"update --check", "Check for updates without installing them"},
    {"dashboard", "Open the dashboard in your browser (also: start, stop)"},
    {"version [--json]", "Show the version"},
    {"help", "Show this help"},
}};

// Kept out of `k_sections` because `help_text` prints the options after the sections, under a
// heading of their own.
constexpr std::array<HelpRow, 2> k_options = {{
    {"--port PORT", "Port Lumetra listens on (default 8585). Applies to start,"},
    {"", "stop, restart, status, autostart and serve."},
}};

constexpr std::array<HelpSection, 5> k_sections = {{
    {"Setup", k_setup},
    {"Running Lumetra", k_running},
    {"Your code", k_code},
    {"Editors and agents", k_editors},
    {"Maintenance", k_maintenance},
}};

void append_rows(std::string& out, const platform::terminal::Palette& palette,
                 std::span<const HelpRow> rows) {
  for (const HelpRow& row : rows) {
    // The command is padded before it is coloured: colour codes take no room on the screen but
    // would count towards the width and shift the descriptions.
    const std::string command = row.command.empty()
                                    ? std::string(k_command_column, ' ')
                                    : palette.cyan(utf8::pad_right(row.command, k_command_column));
    out += fmt::format("  {}{}\n", command, row.description);
  }
}

} // namespace

std::string help_text(const platform::terminal::Palette& palette) {
  std::string out;
  const std::string title = fmt::format("✦  {}", product::k_display_name);
  out += fmt::format("{}  {}\n", palette.bold(palette.cyan(title)),
                     palette.dim(fmt::format("v{}", product::k_version)));
  out += fmt::format("  {}\n", palette.dim(k_tagline));
  out += '\n';
  out += fmt::format("{}\n", palette.bold("Usage:"));
  out += fmt::format("  {} <command> [options]\n", product::k_program_name);
  for (const HelpSection& section : k_sections) {
    // The blank line comes before each heading, so sections are set apart without a stray gap
    // after the last one.
    out += fmt::format("\n{}\n", palette.bold(fmt::format("{}:", section.title)));
    append_rows(out, palette, section.rows);
  }
  out += fmt::format("\n{}\n", palette.bold("Options:"));
  append_rows(out, palette, k_options);
  out += '\n';
  return out;
}

void print_help() {
  console().out(help_text(platform::terminal::Palette()));
}

} // namespace lumetra::launcher
