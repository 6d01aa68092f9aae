// The parse of the command tree: one walk over the argument vector, left to right, at each
// step looking only at the node the walk stands on. Whatever that node refuses is named as
// it was typed, with the usage line of that node:
// - a command word descends into the nested command (the alias `ui` included);
// - `--name`, `--name=value` and `--port PORT` are the node's own flags and options; a
//   flag takes no value, and an argument may be given once;
// - `-y` is a short flag, and several may stand together (`-yy` is `-y` twice);
// - `help` under a node with nested commands prints that node's help, or the help of the
//   nested command whose words follow;
// - `--` makes every later argument a positional one;
// - at the end, a node whose nested command is required prints its short help when it got
//   none, and a positional argument that was not given is named.

#include "launcher/command_matches.hpp"
#include "launcher/command_tree.hpp"

#include "common/display_text.hpp"
#include "common/number.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace lumetra::launcher::cli {
namespace {

constexpr std::string_view k_help_word = "help";

// How an argument is named in messages.
std::string display_name(const ArgDef& arg) {
  switch (arg.kind) {
  case ArgKind::Flag:
    return fmt::format("--{}", arg.name);
  case ArgKind::PortOption:
    return fmt::format("--port <{}>", arg.value_name);
  case ArgKind::Positional:
    return fmt::format("<{}>", arg.value_name);
  }
  return {};
}

// A typed word as messages quote it.
std::string shown(std::string_view word) {
  return escaped_for_display(word);
}

std::string help_hint(const NodeMatch& node) {
  if (!node.def->children.empty() || node.depth == 0) {
    return fmt::format("{} {}", node.path, k_help_word);
  }
  if (node.depth == 1) {
    // The word `help` at the root prints the program's fixed help.
    return fmt::format("{} {}", node.parent_path, k_help_word);
  }
  return fmt::format("{} {} {}", node.parent_path, k_help_word, node.def->word);
}

ParseExit usage_error(const NodeMatch& node, std::string_view message) {
  return ParseExit{.exit_code = 2,
                   .err = fmt::format("{}: {}\n\n{}\n\nFor more information, try `{}`.\n",
                                      product::k_program_name, message,
                                      render_usage(*node.def, node.path), help_hint(node))};
}

NodeMatch descend(const NodeMatch& parent, const NodeDef& child) {
  const auto index = static_cast<std::size_t>(&child - parent.def->children.data());
  return NodeMatch{.def = &child,
                   .index = index,
                   .path = fmt::format("{} {}", parent.path, child.word),
                   .parent_path = parent.path,
                   .depth = parent.depth + 1};
}

const ArgDef* find_long(const NodeDef& node, std::string_view name) {
  const auto found = std::ranges::find_if(node.args, [&](const ArgDef& arg) {
    return arg.kind != ArgKind::Positional && arg.name == name;
  });
  return found == node.args.end() ? nullptr : &*found;
}

const ArgDef* find_short(const NodeDef& node, char letter) {
  const auto found = std::ranges::find_if(node.args, [&](const ArgDef& arg) {
    return arg.kind == ArgKind::Flag && arg.short_name.size() == 1 && arg.short_name[0] == letter;
  });
  return found == node.args.end() ? nullptr : &*found;
}

class Parser {
public:
  Parser(const std::vector<std::string>& args, std::string program) : m_args(args) {
    m_chain.push_back(NodeMatch{.def = &command_tree(), .path = std::move(program)});
  }

  std::expected<MatchChain, ParseExit> run() {
    for (m_next = 0; m_next < m_args.size();) {
      const std::string& token = m_args[m_next++];
      if (auto exit = take(token)) {
        return std::unexpected(std::move(*exit));
      }
    }
    if (auto exit = check_complete()) {
      return std::unexpected(std::move(*exit));
    }
    return std::move(m_chain);
  }

private:
  NodeMatch& node() { return m_chain.back(); }

  // One argument at the current node; what the process does instead, if anything.
  std::optional<ParseExit> take(const std::string& token) {
    if (!utf8::is_valid(token)) {
      return usage_error(node(), fmt::format("argument `{}` is not valid UTF-8", shown(token)));
    }
    if (!m_positionals_only) {
      if (token == "--") {
        m_positionals_only = true;
        return std::nullopt;
      }
      if (token.starts_with("--")) {
        return take_long(token);
      }
      if (token.starts_with('-') && token.size() > 1) {
        return take_short(token);
      }
      if (!node().def->children.empty()) {
        return take_word(token);
      }
    }
    return take_positional(token);
  }

  std::optional<ParseExit> take_word(const std::string& word) {
    if (const NodeDef* child = node().def->child(word)) {
      m_chain.push_back(descend(node(), *child));
      return std::nullopt;
    }
    if (word == k_help_word) {
      return help_exit();
    }
    return usage_error(node(), fmt::format("unrecognised command `{}`", shown(word)));
  }

  std::optional<ParseExit> take_long(const std::string& token) {
    const std::size_t equals = token.find('=');
    const std::string_view name = std::string_view(token).substr(2, equals - 2);
    const ArgDef* arg = find_long(*node().def, name);
    if (arg == nullptr) {
      return usage_error(node(), fmt::format("unexpected argument `{}`", shown(token)));
    }
    if (auto repeat = refuse_repeat(*arg)) {
      return repeat;
    }
    if (arg->kind == ArgKind::Flag) {
      if (equals != std::string::npos) {
        return usage_error(node(), fmt::format("the flag `--{}` takes no value", arg->name));
      }
      node().values[arg->name].emplace_back();
      return std::nullopt;
    }
    return take_port(*arg, equals == std::string::npos
                               ? std::nullopt
                               : std::optional<std::string>(token.substr(equals + 1)));
  }

  // The value of `--port`: after the equals sign, else the next argument whatever it is.
  std::optional<ParseExit> take_port(const ArgDef& arg, std::optional<std::string> joined) {
    std::optional<std::string> value = std::move(joined);
    if (!value && m_next < m_args.size()) {
      value = m_args[m_next++];
    } else if (value && value->empty()) {
      value.reset(); // `--port=` names no value
    }
    if (!value) {
      return usage_error(node(), fmt::format("a value is required for `{}` but none was supplied",
                                             display_name(arg)));
    }
    if (!parse_port_value(*value)) {
      return usage_error(
          node(), fmt::format("invalid value `{}` for `{}`: expected a port number from 1 to 65535",
                              shown(*value), display_name(arg)));
    }
    node().values[arg.name].push_back(std::move(*value));
    return std::nullopt;
  }

  // `-y`, or several short flags together (`-yy`); anything else in the group refuses the
  // whole argument as typed.
  std::optional<ParseExit> take_short(const std::string& token) {
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (token[i] == '=' && i > 1) {
        return usage_error(node(), fmt::format("the flag `-{}` takes no value", token[i - 1]));
      }
      const ArgDef* arg = find_short(*node().def, token[i]);
      if (arg == nullptr) {
        return usage_error(node(), fmt::format("unexpected argument `{}`", shown(token)));
      }
      if (auto repeat = refuse_repeat(*arg)) {
        return repeat;
      }
      node().values[arg->name].emplace_back();
    }
    return std::nullopt;
  }

  std::optional<ParseExit> take_positional(const std::string& token) {
    for (const ArgDef& arg : node().def->args) {
      if (arg.kind == ArgKind::Positional && node().count(arg.name) == 0) {
        node().values[arg.name].push_back(token);
        return std::nullopt;
      }
    }
    return usage_error(node(), fmt::format("unexpected argument `{}`", shown(token)));
  }

  std::optional<ParseExit> refuse_repeat(const ArgDef& arg) {
    if (node().count(arg.name) == 0) {
      return std::nullopt;
    }
    return usage_error(
        node(), fmt::format("the argument `{}` cannot be used more than once", display_name(arg)));
  }

  // `help`, optionally followed by the words of a nested command, the last of which may be
  // `help` itself: the long help of the node so named.
  ParseExit help_exit() {
    NodeMatch target = node();
    for (; m_next < m_args.size(); ++m_next) {
      const std::string& word = m_args[m_next];
      const NodeDef* child = target.def->child(word);
      if (child == nullptr && word == k_help_word && m_next + 1 == m_args.size() &&
          !target.def->children.empty()) {
        return ParseExit{.exit_code = 0, .out = render_help_word_help(target.path)};
      }
      if (child == nullptr) {
        return usage_error(target, fmt::format("unrecognised command `{}`", shown(word)));
      }
      target = descend(target, *child);
    }
    return ParseExit{.exit_code = 0, .out = render_help(*target.def, target.path, true)};
  }

  std::optional<ParseExit> check_complete() {
    if (node().def->nested == Nested::Required) {
      return ParseExit{.exit_code = 2, .err = render_help(*node().def, node().path, false)};
    }
    for (const NodeMatch& step : m_chain) {
      for (const ArgDef& arg : step.def->args) {
        if (arg.kind == ArgKind::Positional && step.count(arg.name) == 0) {
          return usage_error(
              step, fmt::format("the required argument `{}` was not provided", display_name(arg)));
        }
      }
    }
    return std::nullopt;
  }

  const std::vector<std::string>& m_args;
  std::size_t m_next = 0;
  bool m_positionals_only = false;
  MatchChain m_chain;
};

} // namespace

std::size_t NodeMatch::count(std::string_view name) const {
  const auto found = values.find(name);
  return found == values.end() ? 0 : found->second.size();
}

std::optional<std::uint16_t> parse_port_value(std::string_view text) {
  // Port 0 can be neither listened on nor reached.
  const auto port = number::parse_port(text);
  return port && *port != 0 ? port : std::nullopt;
}

std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string(product::k_program_name) : args.front();
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  auto chain = Parser(rest, program).run();
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  std::optional<Matches> chosen;
  if (chain->size() > 1) {
    chosen.emplace(*chain, 1);
  }
  auto cli = convert_cli(chosen);
  if (!cli) {
    return std::unexpected(usage_error(chain->back(), cli.error().display()));
  }
  return std::move(*cli);
}

// --- Matches -------------------------------------------------------------------------------

Result<Port> Matches::port() const {
  const auto found = node().values.find(std::string_view("port"));
  if (found == node().values.end() || found->second.empty()) {
    return Port();
  }
  const std::string& text = found->second.front();
  const auto value = parse_port_value(text);
  if (!value) {
    return fail(fmt::format("invalid value `{}` for `--port`", shown(text)));
  }
  return Port(*value);
}

std::optional<std::string> Matches::text(std::string_view name) const {
  const auto found = node().values.find(name);
  if (found == node().values.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second.front();
}

std::optional<Matches> Matches::nested() const {
  if (m_at + 1 >= m_chain->size()) {
    return std::nullopt;
  }
  return Matches(*m_chain, m_at + 1);
}

} // namespace lumetra::launcher::cli
