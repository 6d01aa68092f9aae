// Conversion of the parser's matches into Cli, Command and the action enums. After the
// parser's own validation none of the conversion errors can occur; they are kept so that a
// tree and a conversion that drift apart fail loudly instead of yielding a wrong command.

#include "launcher/command_matches.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace lumetra::launcher::cli {
namespace {

std::unexpected<Error> unknown_word(const Matches& matches) {
  return fail(fmt::format("unrecognised nested command `{}`", matches.word()));
}

Result<std::string> required_text(const Matches& matches, std::string_view name) {
  auto value = matches.text(name);
  if (!value) {
    return fail(fmt::format("the required argument `{}` is missing", name));
  }
  return std::move(*value);
}

// A nested action that the node must have.
template <class Action>
Result<Action> required_action(const Matches& matches, Result<Action> (*convert)(const Matches&)) {
  const auto nested = matches.nested();
  if (!nested) {
    return fail(fmt::format("a nested command of `{}` is missing", matches.word()));
  }
  return convert(*nested);
}

// A nested action that the node may have: absent unless the word is one of the enum's.
template <class Action>
Result<std::optional<Action>> optional_action(const Matches& matches,
                                              Result<Action> (*convert)(const Matches&)) {
  const auto nested = matches.nested();
  if (!nested || !Action::is_name(nested->word())) {
    return std::optional<Action>();
  }
  return LUMETRA_TRY(convert(*nested));
}

Result<UpdateAction> convert_update_action(const Matches& m) {
  if (m.word() == "status") {
    return UpdateAction{UpdateAction::Status{.json = m.flag("json")}};
  }
  return unknown_word(m);
}

Result<ReposAction> convert_repos_action(const Matches& m) {
  const std::string_view word = m.word();
  if (word == "list") {
    return ReposAction{ReposAction::List{}};
  }
  if (word == "add") {
    return ReposAction{ReposAction::Add{.path = LUMETRA_TRY(required_text(m, "path"))}};
  }
  if (word != "archive" && word != "restore" && word != "remove" && word != "reindex") {
    return unknown_word(m);
  }
  std::string repo_id = LUMETRA_TRY(required_text(m, "repo_id"));
  if (word == "archive") {
    return ReposAction{ReposAction::Archive{.repo_id = std::move(repo_id)}};
  }
  if (word == "restore") {
    return ReposAction{ReposAction::Restore{.repo_id = std::move(repo_id)}};
  }
  if (word == "remove") {
    return ReposAction{ReposAction::Remove{.repo_id = std::move(repo_id), .yes = m.flag("yes")}};
  }
  return ReposAction{ReposAction::Reindex{.repo_id = std::move(repo_id)}};
}

Result<AutostartAction> convert_autostart_action(const Matches& m) {
  if (m.word() == "enable") {
    return AutostartAction{AutostartAction::Enable{.port = LUMETRA_TRY(m.port())}};
  }
  if (m.word() == "disable") {
    return AutostartAction{AutostartAction::Disable{}};
  }
  if (m.word() == "status") {
    return AutostartAction{AutostartAction::Status{}};
  }
  return unknown_word(m);
}

Result<DashboardAction> convert_dashboard_action(const Matches& m) {
  if (m.word() == "start") {
    return DashboardAction{DashboardAction::Start{.port = LUMETRA_TRY(m.port())}};
  }
  if (m.word() == "stop") {
    return DashboardAction{DashboardAction::Stop{}};
  }
  if (m.word() == "serve") {
    return DashboardAction{DashboardAction::Serve{.port = LUMETRA_TRY(m.port())}};
  }
  return unknown_word(m);
}

Result<IdesAction> convert_ides_action(const Matches& m) {
  if (m.word() == "list") {
    return IdesAction{IdesAction::List{}};
  }
  if (m.word() == "configure") {
    return IdesAction{IdesAction::Configure{.id = LUMETRA_TRY(required_text(m, "id"))}};
  }
  if (m.word() == "remove") {
    return IdesAction{IdesAction::Remove{.id = LUMETRA_TRY(required_text(m, "id"))}};
  }
  return unknown_word(m);
}

Result<RulesAction> convert_rules_action(const Matches& m) {
  if (m.word() == "list") {
    return RulesAction{RulesAction::List{}};
  }
  if (m.word() == "enable") {
    return RulesAction{RulesAction::Enable{.id = LUMETRA_TRY(required_text(m, "id"))}};
  }
  if (m.word() == "disable") {
    return RulesAction{RulesAction::Disable{.id = LUMETRA_TRY(required_text(m, "id"))}};
  }
  return unknown_word(m);
}

Result<SkillsAction> convert_skills_action(const Matches& m) {
  if (m.word() == "list") {
    return SkillsAction{SkillsAction::List{}};
  }
  if (m.word() == "install") {
    return SkillsAction{
        SkillsAction::Install{.id = LUMETRA_TRY(required_text(m, "id")), .force = m.flag("force")}};
  }
  return unknown_word(m);
}

Result<SetupAction> convert_setup_action(const Matches& m) {
  if (m.word() == "ides") {
    return SetupAction{SetupAction::Ides{LUMETRA_TRY(optional_action(m, &convert_ides_action))}};
  }
  if (m.word() == "rules") {
    return SetupAction{SetupAction::Rules{LUMETRA_TRY(optional_action(m, &convert_rules_action))}};
  }
  if (m.word() == "skills") {
    return SetupAction{
        SetupAction::Skills{LUMETRA_TRY(optional_action(m, &convert_skills_action))}};
  }
  return unknown_word(m);
}

using CommandConverter = Result<Command> (*)(const Matches&);

// One converter per command word, in the order of the tree.
const std::array<std::pair<std::string_view, CommandConverter>, 16> k_command_converters = {{
    {"version",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Version{.json = m.flag("json")}};
     }},
    {"update",
     [](const Matches& m) -> Result<Command> {
       return Command{
           Command::Update{.action = LUMETRA_TRY(optional_action(m, &convert_update_action)),
                           .check = m.flag("check"),
                           .json = m.flag("json")}};
     }},
    {"install-base",
     [](const Matches&) -> Result<Command> { return Command{Command::InstallBase{}}; }},
    {"start",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Start{.port = LUMETRA_TRY(m.port())}};
     }},
    {"stop",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Stop{.port = LUMETRA_TRY(m.port())}};
     }},
    {"restart",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Restart{.port = LUMETRA_TRY(m.port())}};
     }},
    {"status",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Status{.json = m.flag("json"), .port = LUMETRA_TRY(m.port())}};
     }},
    {"serve",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Serve{.stdio = m.flag("stdio"),
                                     .port = LUMETRA_TRY(m.port()),
                                     .http = m.flag("http"),
                                     .sse = m.flag("sse")}};
     }},
    {"upgrade", [](const Matches&) -> Result<Command> { return Command{Command::Upgrade{}}; }},
    {"repos",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Repos{LUMETRA_TRY(required_action(m, &convert_repos_action))}};
     }},
    {"autostart",
     [](const Matches& m) -> Result<Command> {
       return Command{
           Command::Autostart{LUMETRA_TRY(required_action(m, &convert_autostart_action))}};
     }},
    {"enable",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Enable{.port = LUMETRA_TRY(m.port())}};
     }},
    {"disable", [](const Matches&) -> Result<Command> { return Command{Command::Disable{}}; }},
    {"dashboard",
     [](const Matches& m) -> Result<Command> {
       return Command{
           Command::Dashboard{.action = LUMETRA_TRY(optional_action(m, &convert_dashboard_action)),
                              .port = LUMETRA_TRY(m.port())}};
     }},
    {"setup",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Setup{LUMETRA_TRY(required_action(m, &convert_setup_action))}};
     }},
    {"install",
     [](const Matches& m) -> Result<Command> {
       return Command{Command::Install{.quiet = m.flag("quiet")}};
     }},
}};

} // namespace

Result<Cli> convert_cli(const std::optional<Matches>& chosen) {
  if (!chosen || !Command::is_name(chosen->word())) {
    return Cli{};
  }
  for (const auto& [word, convert] : k_command_converters) {
    if (word == chosen->word()) {
      return Cli{LUMETRA_TRY(convert(*chosen))};
    }
  }
  return unknown_word(*chosen);
}

} // namespace lumetra::launcher::cli
