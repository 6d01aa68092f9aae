// The parse of the command tree, on CLI11. CLI11 walks the argument vector and reports
// unknown words, unexpected arguments, missing values and missing positionals; this adapter
// adds what the tree needs beyond CLI11's defaults:
// - every usage error becomes exit code 2 with our message and the usage line of the node;
// - `--port` is taken as text and checked here (CLI11 would accept "0x1F" and " 80");
// - a flag or option given twice, and a flag given a value (`--json=false`), are errors;
// - the word `help` under every node with nested commands prints that node's help;
// - a node whose nested command is required prints its short help when given none;
// - arguments that are not valid UTF-8 are a usage error.

#include "launcher/command_matches.hpp"
#include "launcher/command_tree.hpp"

#include "common/number.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace lumetra::launcher::cli {
namespace {

constexpr std::string_view k_help_word = "help";

// The name CLI11 knows an argument by, also for lookups.
std::string cli11_name(const ArgSpec& arg) {
  switch (arg.kind) {
  case ArgKind::Flag:
    return fmt::format("--{}", arg.name);
  case ArgKind::PortOption:
    return "--port";
  case ArgKind::Positional:
    return std::string(arg.value_name);
  }
  return {};
}

// How an argument is named in messages.
std::string display_name(const ArgSpec& arg) {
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

const CLI::Option* find_option(const CLI::App& app, const ArgSpec& arg) {
  return app.get_option_no_throw(cli11_name(arg));
}

// A CLI11 parser built from the tree, with each CLI11 node mapped back to its description in the
// tree.
class Parser {
public:
  explicit Parser(const NodeSpec& tree)
      : m_root(std::make_unique<CLI::App>("", std::string(tree.word))) {
    m_root->set_help_flag();
    add_node(*m_root, tree);
  }

  [[nodiscard]] CLI::App& root() { return *m_root; }
  [[nodiscard]] const SpecIndex& index() const { return m_index; }

private:
  void add_args(CLI::App& app, const NodeSpec& node_spec) {
    for (const ArgSpec& arg : node_spec.args) {
      CLI::Option* option = nullptr;
      if (arg.kind == ArgKind::Flag) {
        const std::string names = arg.short_name.empty()
                                      ? cli11_name(arg)
                                      : fmt::format("-{},{}", arg.short_name, cli11_name(arg));
        option = app.add_flag(names);
      } else {
        option = app.add_option(cli11_name(arg));
        option->type_name(std::string(arg.value_name));
      }
      option->description(std::string(arg.help));
      // Repeats are counted and refused by the adapter, with its own message.
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (arg.kind == ArgKind::Positional) {
        option->required();
      }
      if (arg.hidden) {
        option->group("");
      }
    }
  }

  void add_node(CLI::App& app, const NodeSpec& node_spec) {
    m_index[&app] = &node_spec;
    add_args(app, node_spec);
    if (node_spec.nested == Nested::None) {
      return;
    }
    // At most one nested command; "required" is checked by the adapter so that a missing
    // one prints the node's help and a mistyped one is named as such.
    app.require_subcommand(0, 1);
    for (const NodeSpec& child : node_spec.children) {
      CLI::App* sub = app.add_subcommand(std::string(child.word), std::string(child.about));
      if (child.hidden) {
        sub->group("");
      }
      if (!child.alias.empty()) {
        sub->alias(std::string(child.alias));
      }
      add_node(*sub, child);
    }
    app.add_subcommand(std::string(k_help_word), "")->group("")->allow_extras();
  }

  std::unique_ptr<CLI::App> m_root;
  SpecIndex m_index;
};

// One node on the path that the parser took, with its description (none for the `help` word).
struct Step {
  const CLI::App* app = nullptr;
  const NodeSpec* node_spec = nullptr;
  std::string path;        // program name and canonical words, as shown in usage lines
  std::string parent_path; // empty at the root
  std::size_t depth = 0;   // 0 at the root, 1 for a command word
};

std::vector<Step> parsed_chain(Parser& parser, const std::string& program) {
  std::vector<Step> chain{{&parser.root(), parser.index().at(&parser.root()), program, {}, 0}};
  while (true) {
    const Step& last = chain.back();
    const auto subs = last.app->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
    if (subs.empty() || last.node_spec == nullptr) {
      return chain;
    }
    const CLI::App* sub = subs.front();
    const auto found = parser.index().find(sub);
    const NodeSpec* node_spec = found == parser.index().end() ? nullptr : found->second;
    const std::string_view word = node_spec == nullptr ? k_help_word : node_spec->word;
    chain.push_back(
        {sub, node_spec, fmt::format("{} {}", last.path, word), last.path, last.depth + 1});
  }
}

// The node whose usage line the usage error is reported against: the deepest real node.
const Step& deepest_node(const std::vector<Step>& chain) {
  return chain.back().node_spec != nullptr ? chain.back() : chain[chain.size() - 2];
}

std::string help_hint(const Step& step) {
  if (!step.node_spec->children.empty() || step.depth == 0) {
    return fmt::format("{} {}", step.path, k_help_word);
  }
  if (step.depth == 1) {
    // The word `help` at the root prints the program's fixed help.
    return fmt::format("{} {}", step.parent_path, k_help_word);
  }
  return fmt::format("{} {} {}", step.parent_path, k_help_word, step.node_spec->word);
}

ParseExit usage_error(const Step& step, std::string_view message) {
  const std::string_view program = product::k_program_name;
  return ParseExit{.exit_code = 2,
                   .err = fmt::format("{}: {}\n\n{}\n\nFor more information, try `{}`.\n", program,
                                      message, render_usage(*step.node_spec, step.path),
                                      help_hint(step))};
}

// The first argument after "--" that no node took: CLI11 leaves it with an ancestor of the
// node (the root) and names the leftovers in reverse order.
std::optional<std::string> extra_after_marker(const std::vector<Step>& chain) {
  for (auto step = chain.rbegin() + 1; step < chain.rend(); ++step) {
    const auto extras = step->app->remaining();
    if (!extras.empty()) {
      return extras.front();
    }
  }
  return std::nullopt;
}

// Our wording of what CLI11 found at `step`, the deepest node of `chain`.
std::string describe(const CLI::ParseError& error, const Step& step,
                     const std::vector<Step>& chain) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const auto extras = step.app->remaining();
    if (!extras.empty()) {
      const std::string& word = extras.front();
      if (!step.node_spec->children.empty() && !word.starts_with("-")) {
        return fmt::format("unrecognised command `{}`", word);
      }
      return fmt::format("unexpected argument `{}`", word);
    }
    if (auto word = extra_after_marker(chain)) {
      return fmt::format("unexpected argument `{}`", *word);
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    for (const ArgSpec& arg : step.node_spec->args) {
      const CLI::Option* option = find_option(*step.app, arg);
      if (arg.kind == ArgKind::Positional && option != nullptr && option->count() == 0) {
        return fmt::format("the required argument `{}` was not provided", display_name(arg));
      }
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    for (const ArgSpec& arg : step.node_spec->args) {
      if (arg.kind == ArgKind::PortOption) {
        return fmt::format("a value is required for `{}` but none was supplied", display_name(arg));
      }
    }
  }
  return error.what();
}

// The first argument before "--" that gives a flag a value (`--json=false`); CLI11 would
// take it as the flag's value.
std::optional<std::string> flag_with_value(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return std::nullopt;
    }
    const auto equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string::npos &&
        arg.substr(2, equals - 2) != "port") {
      return arg.substr(0, equals);
    }
  }
  return std::nullopt;
}

// Repeats and port values at one node.
std::optional<std::string> check_arguments(const Step& step) {
  for (const ArgSpec& arg : step.node_spec->args) {
    const CLI::Option* option = find_option(*step.app, arg);
    if (option == nullptr || option->count() == 0) {
      continue;
    }
    if (option->count() > 1) {
      return fmt::format("the argument `{}` cannot be used more than once", display_name(arg));
    }
    if (arg.kind == ArgKind::PortOption && !parse_port_value(option->results().front())) {
      return fmt::format("invalid value `{}` for `{}`: expected a port number from 0 to 65535",
                         option->results().front(), display_name(arg));
    }
  }
  return std::nullopt;
}

std::optional<ParseExit> check_chain(const std::vector<Step>& chain,
                                     const std::vector<std::string>& args) {
  for (const Step& step : chain) {
    if (step.node_spec == nullptr) {
      continue;
    }
    if (auto fault = check_arguments(step)) {
      return usage_error(step, *fault);
    }
  }
  if (auto flag = flag_with_value(args)) {
    return usage_error(deepest_node(chain), fmt::format("the flag `{}` takes no value", *flag));
  }
  return std::nullopt;
}

// `help` optionally followed by the words of a nested command: that node's long help.
ParseExit help_exit(const std::vector<Step>& chain) {
  const Step& parent = chain[chain.size() - 2];
  const NodeSpec* target = parent.node_spec;
  std::string path = parent.path;
  for (const std::string& word : chain.back().app->remaining()) {
    const NodeSpec* child = target->child(word);
    if (child == nullptr) {
      return usage_error(parent, fmt::format("unrecognised command `{}`", word));
    }
    target = child;
    path = fmt::format("{} {}", path, child->word);
  }
  return ParseExit{.exit_code = 0, .out = render_help(*target, path, true)};
}

const std::string* first_invalid_utf8(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!utf8::is_valid(arg)) {
      return &arg;
    }
  }
  return nullptr;
}

ParseExit invalid_utf8_exit(const std::vector<std::string>& args, const std::string& bad,
                            const std::string& program) {
  // The node concerned is the deepest one that the leading command words name
  // (`repos add` for a path of `repos add`).
  Step step{nullptr, &command_tree(), program, {}, 0};
  for (const std::string& word : args) {
    const NodeSpec* child = step.node_spec->child(word);
    if (child == nullptr) {
      break;
    }
    step = Step{nullptr, child, fmt::format("{} {}", step.path, child->word), step.path,
                step.depth + 1};
  }
  return usage_error(step,
                     fmt::format("argument `{}` is not valid UTF-8", utf8::decode_lossy(bad)));
}

} // namespace

std::optional<std::uint16_t> parse_port_value(std::string_view text) {
  if (text.starts_with('-')) {
    // A negative sign leaves only zero within range.
    text.remove_prefix(1);
    if (text.starts_with('+') || !number::parse_decimal(text, 0)) {
      return std::nullopt;
    }
    return std::uint16_t{0};
  }
  return number::parse_port(text);
}

std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string(product::k_program_name) : args.front();
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (const std::string* bad = first_invalid_utf8(rest)) {
    return std::unexpected(invalid_utf8_exit(rest, *bad, program));
  }

  Parser parser(command_tree());
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    parser.root().parse(reversed);
  } catch (const CLI::ParseError& error) {
    const auto chain = parsed_chain(parser, program);
    const Step& step = deepest_node(chain);
    return std::unexpected(usage_error(step, describe(error, step, chain)));
  }

  const auto chain = parsed_chain(parser, program);
  if (auto fault = check_chain(chain, rest)) {
    return std::unexpected(std::move(*fault));
  }
  if (chain.back().node_spec == nullptr) {
    return std::unexpected(help_exit(chain));
  }
  if (chain.back().node_spec->nested == Nested::Required) {
    return std::unexpected(ParseExit{
        .exit_code = 2, .err = render_help(*chain.back().node_spec, chain.back().path, false)});
  }

  std::optional<Matches> chosen;
  if (chain.size() > 1) {
    chosen.emplace(*chain[1].app, *chain[1].node_spec, parser.index());
  }
  auto cli = convert_cli(chosen);
  if (!cli) {
    return std::unexpected(usage_error(chain.back(), cli.error().display()));
  }
  return std::move(*cli);
}

// --- Matches -------------------------------------------------------------------------------

bool Matches::flag(std::string_view name) const {
  const CLI::Option* option = m_app->get_option_no_throw(fmt::format("--{}", name));
  return option != nullptr && option->count() > 0;
}

Result<Port> Matches::port() const {
  const CLI::Option* option = m_app->get_option_no_throw("--port");
  if (option == nullptr || option->count() == 0) {
    return Port();
  }
  const std::string& text = option->results().front();
  const auto value = parse_port_value(text);
  if (!value) {
    return fail(fmt::format("invalid value `{}` for `--port`", text));
  }
  return Port(*value);
}

std::optional<std::string> Matches::text(std::string_view name) const {
  for (const ArgSpec& arg : m_spec->args) {
    if (arg.name != name || arg.kind != ArgKind::Positional) {
      continue;
    }
    const CLI::Option* option = find_option(*m_app, arg);
    if (option != nullptr && option->count() > 0) {
      return option->results().front();
    }
  }
  return std::nullopt;
}

std::optional<Matches> Matches::nested() const {
  for (const CLI::App* sub : m_app->get_subcommands()) {
    const auto found = m_index->find(sub);
    if (found != m_index->end()) {
      return Matches(*sub, *found->second, *m_index);
    }
  }
  return std::nullopt;
}

} // namespace lumetra::launcher::cli
