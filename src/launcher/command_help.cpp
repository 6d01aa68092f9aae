// Generated help of the command tree: the texts of the tree's table laid out in the usual
// "about, usage, commands, arguments, options" form. Hidden commands and arguments are left
// out of every listing; the word `help` is listed last wherever it is accepted.

#include "launcher/command_tree.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace lumetra::launcher::cli {
namespace {

using Row = std::pair<std::string, std::string_view>; // name column, description

// Used twice: as the description of the `help` row in a command listing and as the first line of
// the help word's own page.
constexpr std::string_view k_help_about = "Show this help, or the help of the named nested command";

bool has_visible_children(const NodeDef& node) {
  return std::ranges::any_of(node.children, [](const NodeDef& child) { return !child.hidden; });
}

// A flag counts as an option here, as does `--port`; whatever is not matched by position does.
bool is_option(const ArgDef& arg) {
  return arg.kind != ArgKind::Positional;
}

// Builds the name column, such as `-y, --yes`, `--json` or `--port <PORT>`. A flag gets no value
// name because the parse refuses a value for it.
std::string option_name(const ArgDef& arg) {
  std::string name = arg.short_name.empty() ? "" : fmt::format("-{}, ", arg.short_name);
  name += fmt::format("--{}", arg.name);
  if (arg.kind == ArgKind::PortOption) {
    name += fmt::format(" <{}>", arg.value_name);
  }
  return name;
}

// Pads names to the longest one, counted in code points: with `archive` in the list the width is
// 7, so `add` gets four blanks before the two separating ones. With no rows even the title is left
// out.
void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) {
    return;
  }
  std::size_t width = 0;
  for (const auto& [name, description] : rows) {
    width = std::max(width, utf8::count_code_points(name));
  }
  out += fmt::format("\n{}:\n", title);
  for (const auto& [name, description] : rows) {
    // A row without description is written unpadded, so the line has no trailing blanks.
    if (description.empty()) {
      out += fmt::format("  {}\n", name);
    } else {
      out += fmt::format("  {}  {}\n", utf8::pad_right(name, width), description);
    }
  }
}

std::vector<Row> command_rows(const NodeDef& node) {
  std::vector<Row> rows;
  for (const NodeDef& child : node.children) {
    if (!child.hidden) {
      rows.emplace_back(std::string(child.word), child.about);
    }
  }
  // Tests all children, hidden ones included, because the parse accepts `help` under any node that
  // has children. `update` has one hidden child, so its listing holds just `help`.
  if (!node.children.empty()) {
    rows.emplace_back("help", k_help_about);
  }
  return rows;
}

std::vector<Row> argument_rows(const NodeDef& node, bool options) {
  std::vector<Row> rows;
  for (const ArgDef& arg : node.args) {
    // Keeps the half asked for: with `options` false an option is skipped, with true a positional
    // argument is.
    if (arg.hidden || is_option(arg) != options) {
      continue;
    }
    rows.emplace_back(options ? option_name(arg) : fmt::format("<{}>", arg.value_name), arg.help);
  }
  return rows;
}

} // namespace

std::string render_usage(const NodeDef& node, std::string_view path) {
  std::string usage = fmt::format("Usage: {}", path);
  if (std::ranges::any_of(node.args,
                          [](const ArgDef& arg) { return !arg.hidden && is_option(arg); })) {
    usage += " [OPTIONS]";
  }
  // Declaration order is also the order in which the parse fills positional arguments, so the line
  // shows them as they must be typed.
  for (const ArgDef& arg : node.args) {
    if (arg.kind == ArgKind::Positional) {
      usage += fmt::format(" <{}>", arg.value_name);
    }
  }
  // An optional nested command is mentioned when one is visible, so `update` shows `[OPTIONS]` and
  // no `[COMMAND]`.
  if (node.nested == Nested::Required) {
    usage += " <COMMAND>";
  } else if (node.nested == Nested::Optional && has_visible_children(node)) {
    usage += " [COMMAND]";
  }
  return usage;
}

std::string render_help_word_help(std::string_view path) {
  return fmt::format("{}\n\nUsage: {} help [COMMAND]...\n", k_help_about, path);
}

std::string render_help(const NodeDef& node, std::string_view path, bool long_form) {
  // The long form falls back to `about` when no long text is set. The root has neither, so its
  // help starts at the usage line.
  const std::string_view about =
      long_form && !node.long_about.empty() ? node.long_about : node.about;
  std::string out;
  if (!about.empty()) {
    out += fmt::format("{}\n\n", about);
  }
  out += render_usage(node, path);
  out += '\n';
  append_section(out, "Commands", command_rows(node));
  append_section(out, "Arguments", argument_rows(node, false));
  append_section(out, "Options", argument_rows(node, true));
  return out;
}

} // namespace lumetra::launcher::cli
