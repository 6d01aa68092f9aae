#pragma once
// What the parse found along the path of nodes it took, and the conversion of those matches
// into Command values. Private to the command-tree files.

#include "common/error.hpp"
#include "launcher/command.hpp"
#include "launcher/command_tree.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::launcher::cli {

// One node on the path that the parse took.
struct NodeMatch {
  const NodeDef* def = nullptr;
  std::size_t index = 0;   // its position among its parent's nested commands (0 at the root)
  std::string path;        // program name and canonical words, as usage lines show them
  std::string parent_path; // empty at the root
  std::size_t depth = 0;   // 0 at the root, 1 for a command word
  // What was given, by argument name: one entry per flag given, the text of an option or
  // a positional argument.
  std::map<std::string_view, std::vector<std::string>, std::less<>> values;

  [[nodiscard]] std::size_t count(std::string_view name) const;
};

using MatchChain = std::vector<NodeMatch>;

// A view of one node of a chain.
class Matches {
public:
  Matches(const MatchChain& chain, std::size_t at) : m_chain(&chain), m_at(at) {}

  // The canonical word of the node (`dashboard` also when `ui` was typed).
  [[nodiscard]] std::string_view word() const { return node().def->word; }
  // The node's position among its parent's nested commands: the variant it selects.
  [[nodiscard]] std::size_t index() const { return node().index; }

  // True when the flag `--<name>` was given.
  [[nodiscard]] bool flag(std::string_view name) const { return node().count(name) > 0; }
  // The value of `--port`, absent when not given. Error for a value that is no port.
  [[nodiscard]] Result<Port> port() const;
  // The value of a positional argument, absent when it was not given.
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const;
  // The nested command chosen under this node, if any.
  [[nodiscard]] std::optional<Matches> nested() const;

private:
  [[nodiscard]] const NodeMatch& node() const { return (*m_chain)[m_at]; }

  const MatchChain* m_chain;
  std::size_t m_at;
};

// The Cli of a parse whose chosen top-level command is `chosen` (none: no command).
[[nodiscard]] Result<Cli> convert_cli(const std::optional<Matches>& chosen);

} // namespace lumetra::launcher::cli
