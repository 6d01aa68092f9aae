// Stand-in until the setup commands are built: names the command and its values. Deleted
// whole when they arrive.

#include "launcher/setup_commands.hpp"

#include "common/not_built.hpp"

#include "common/overloaded.hpp"

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

using namespace cli;

// The command words and a text of its argument values; empty details stand for a command without
// values, and dispatch_setup words that as "no arguments".
struct Shown {
  std::string command;
  std::string details;
};

// An absent action gives "setup ides" and an explicit List gives "setup ides list", so the message
// tells the two apart. The visitor has no catch-all, so a new action needs its own lambda here
// before this compiles.
Shown describe(const std::optional<IdesAction>& action) {
  if (!action) {
    return {"setup ides", ""};
  }
  return std::visit(Overloaded{
                        [](const IdesAction::List&) {
                          return Shown{"setup ides list", ""};
                        },
                        [](const IdesAction::Configure& a) {
                          return Shown{"setup ides configure", fmt::format("id: {}", a.id)};
                        },
                        [](const IdesAction::Remove& a) {
                          return Shown{"setup ides remove", fmt::format("id: {}", a.id)};
                        },
                    },
                    action->value);
}

Shown describe(const std::optional<RulesAction>& action) {
  if (!action) {
    return {"setup rules", ""};
  }
  return std::visit(Overloaded{
                        [](const RulesAction::List&) {
                          return Shown{"setup rules list", ""};
                        },
                        [](const RulesAction::Enable& a) {
                          return Shown{"setup rules enable", fmt::format("id: {}", a.id)};
                        },
                        [](const RulesAction::Disable& a) {
                          return Shown{"setup rules disable", fmt::format("id: {}", a.id)};
                        },
                    },
                    action->value);
}

// Install is the one action here with two values: id "x" with force set reads "id: x, force:
// true".
Shown describe(const std::optional<SkillsAction>& action) {
  if (!action) {
    return {"setup skills", ""};
  }
  return std::visit(
      Overloaded{
          [](const SkillsAction::List&) {
            return Shown{"setup skills list", ""};
          },
          [](const SkillsAction::Install& a) {
            return Shown{"setup skills install", fmt::format("id: {}, force: {}", a.id, a.force)};
          },
      },
      action->value);
}

} // namespace

Result<int> dispatch_setup(const SetupAction& action) {
  // The generic lambda fits every group because overload resolution on the type of group.action
  // picks the matching describe. A new group therefore needs an `action` member and a describe
  // overload that returns Shown, since std::visit wants one return type.
  const Shown shown =
      std::visit([](const auto& group) { return describe(group.action); }, action.value);
  return fail_not_built(shown.command, shown.details.empty() ? "no arguments" : shown.details);
}

} // namespace lumetra::launcher
