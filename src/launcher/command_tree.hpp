#pragma once
// The command tree of lumetra-mcp: every command, nested command and argument with the texts
// shown in generated help, and the parse of an argument vector into a Cli.
//
// The tree is the one table of the command vocabulary (command_tree()): the parse walks it,
// the conversion selects each Command variant by the position of its node in the tree, and
// the name tests and the known command words are read from it. The parse never prints and
// never exits: a usage error or a request for help comes back as a ParseExit that the caller
// prints and turns into the process exit code.

#include "launcher/command.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::launcher::cli {

enum class ArgKind {
  Flag,       // `--name` (and `-x` when it has a short name); takes no value
  PortOption, // `--port PORT` or `--port=PORT`; a decimal number within 0 to 65535
  Positional, // required text, matched by position
};

struct ArgDef {
  std::string_view name; // the field the argument fills
  ArgKind kind = ArgKind::Flag;
  std::string_view value_name; // PORT, PATH, REPO_ID, ID
  std::string_view help;
  bool hidden = false;
  std::string_view short_name; // one letter, or empty
};

enum class Nested {
  None,     // no nested commands
  Optional, // the node may stand alone
  Required, // the node must be followed by one of its nested commands
};

struct NodeDef {
  std::string_view word;
  std::string_view about;
  std::string_view long_about; // shown instead of `about` in long help when set
  bool hidden = false;
  Nested nested = Nested::None;
  std::vector<ArgDef> args;
  std::vector<NodeDef> children;
  std::string_view alias; // a second word for the node, never listed

  // The nested command named `child_word` (its word or its alias), or null.
  [[nodiscard]] const NodeDef* child(std::string_view child_word) const;
  // True when `child_word` is the word of one of the nested commands (aliases excluded).
  [[nodiscard]] bool has_child_word(std::string_view child_word) const;
};

// The root of the tree, with the sixteen commands as its nested commands.
[[nodiscard]] const NodeDef& command_tree();

// What the process does instead of running a command: write `out` to standard output and
// `err` to standard error, then exit with `exit_code` (0 for help, 2 for a usage error).
struct ParseExit {
  int exit_code = 2;
  std::string out;
  std::string err;
};

// Parses `args` (the program name first, then the user's arguments unchanged).
[[nodiscard]] std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args);

// A port value: an optional "+" or "-" sign, then ASCII digits only, the value within 0 to
// 65535 ("-0" is 0). No blanks, no other base.
[[nodiscard]] std::optional<std::uint16_t> parse_port_value(std::string_view text);

// The generated help of `node`, whose command path (program name first) is `path`: the about
// (the long about in the long form), a usage line, the visible nested commands and the
// visible arguments.
[[nodiscard]] std::string render_help(const NodeDef& node, std::string_view path, bool long_form);
// The usage line of `node`, "Usage: <path> [OPTIONS] <ARG> <COMMAND>", without a line end.
[[nodiscard]] std::string render_usage(const NodeDef& node, std::string_view path);
// The help of the word `help` itself under the node whose command path is `path`.
[[nodiscard]] std::string render_help_word_help(std::string_view path);

} // namespace lumetra::launcher::cli
