/*
 * Answers whether a word is a command word at one given place of the command tree. Each is_name
 * passes the path of its node to one shared lookup, so the words are kept only in the tree and a
 * renamed word needs no change here unless it is part of a path.
 */
#include "launcher/command.hpp"

#include "launcher/command_tree.hpp"

#include <initializer_list>

namespace lumetra::launcher::cli {
namespace {

// True when `word` is a nested command word of the node that `path` names in the tree.
bool is_nested_word(std::initializer_list<std::string_view> path, std::string_view word) {
  const NodeDef* node = &command_tree();
  for (const std::string_view step : path) {
    // A step that the tree does not have makes the answer false instead of following a null node.
    node = node->child(step);
    if (node == nullptr) {
      return false;
    }
  }
  return node->has_child_word(word);
}

} // namespace

bool UpdateAction::is_name(std::string_view word) {
  return is_nested_word({"update"}, word);
}

bool ReposAction::is_name(std::string_view word) {
  return is_nested_word({"repos"}, word);
}

bool AutostartAction::is_name(std::string_view word) {
  return is_nested_word({"autostart"}, word);
}

bool DashboardAction::is_name(std::string_view word) {
  return is_nested_word({"dashboard"}, word);
}

bool IdesAction::is_name(std::string_view word) {
  // The path goes down two levels, since these words stand below `setup ides`, not below `setup`.
  return is_nested_word({"setup", "ides"}, word);
}

bool RulesAction::is_name(std::string_view word) {
  return is_nested_word({"setup", "rules"}, word);
}

bool SkillsAction::is_name(std::string_view word) {
  return is_nested_word({"setup", "skills"}, word);
}

bool SetupAction::is_name(std::string_view word) {
  return is_nested_word({"setup"}, word);
}

bool Command::is_name(std::string_view word) {
  // An empty path stays at the root, so this tests the top-level words.
  return is_nested_word({}, word);
}

} // namespace lumetra::launcher::cli
