#pragma once
// What the parser matched at one node of the command tree, and the conversion of those
// matches into Command values. Private to the command-tree files.

#include "common/error.hpp"
#include "launcher/command.hpp"
#include "launcher/command_tree.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace lumetra::launcher::cli {

using SpecIndex = std::map<const CLI::App*, const NodeSpec*>;

class Matches {
public:
  Matches(const CLI::App& app, const NodeSpec& node_spec, const SpecIndex& index)
      : m_app(&app), m_spec(&node_spec), m_index(&index) {}

  // The canonical word of the node (`dashboard` also when `ui` was typed).
  [[nodiscard]] std::string_view word() const { return m_spec->word; }
  [[nodiscard]] const NodeSpec& node_spec() const { return *m_spec; }
  [[nodiscard]] const CLI::App& app() const { return *m_app; }

  // True when the flag `--<name>` was given.
  [[nodiscard]] bool flag(std::string_view name) const;
  // The value of `--port`, absent when not given. Error for a value that is no port.
  [[nodiscard]] Result<Port> port() const;
  // The value of a positional argument, absent when it was not given.
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const;
  // The nested command chosen under this node (never the `help` word), if any.
  [[nodiscard]] std::optional<Matches> nested() const;

private:
  const CLI::App* m_app;
  const NodeSpec* m_spec;
  const SpecIndex* m_index;
};

// The Cli of a parse whose chosen top-level command is `chosen` (none: no command).
[[nodiscard]] Result<Cli> convert_cli(const std::optional<Matches>& chosen);

} // namespace lumetra::launcher::cli
