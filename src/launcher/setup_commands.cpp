// The `setup` commands: thin front ends of the editor and agent integration. Ids are looked up
// only in the integration's fixed tables; an id never becomes part of a path.

#include "launcher/setup_commands.hpp"

#include "common/display_text.hpp"
#include "common/overloaded.hpp"
#include "common/product.hpp"
#include "editors/agent_rules.hpp"
#include "editors/folders.hpp"
#include "editors/ide_config.hpp"
#include "editors/user_file.hpp"
#include "launcher/console.hpp"
#include "service/locator.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

namespace fs = std::filesystem;
namespace ide_config = editors::ide_config;
namespace agent_rules = editors::agent_rules;
using namespace cli;

void print(std::string_view text) {
  console().out(text);
}

// A listed file that is there but cannot be read counts as not configured; this line says
// why, naming the file.
void warn_if_unreadable(const std::optional<Error>& problem) {
  if (problem) {
    console().err(fmt::format("{}: warning: {}\n", product::k_program_name,
                              escaped_for_display(problem->display())));
  }
}

// Tells of a lumetra entry in the harness's file that is not the one this program writes
// (an editor's per-project servers), which therefore does not count as configured.
void note_entry_elsewhere(const ide_config::Harness& harness) {
  if (harness.entry_elsewhere) {
    console().err(fmt::format(
        "{}: note: {} holds a lumetra entry at {}, which is not the one this program writes "
        "and removes ({} \u203a lumetra)\n",
        product::k_program_name, escaped_for_display(harness.candidate.config_path.string()),
        escaped_for_display(*harness.entry_elsewhere), harness.candidate.section_key));
  }
}

// ---- setup ides -------------------------------------------------------------------------

std::vector<ide_config::Harness> discover() {
  const fs::path home = ide_config::home_dir();
  return ide_config::discover_harnesses(ide_config::current_dir_or("."), home,
                                        ide_config::app_data_dir(home));
}

Error not_detected(std::string_view id) {
  return Error(fmt::format("IDE not detected: {}", escaped_for_display(id)));
}

// The row of harness `id` present here; its file is not read.
Result<ide_config::Candidate> find_row(std::string_view id) {
  const fs::path home = ide_config::home_dir();
  std::optional<ide_config::Candidate> row = ide_config::installed_row(
      id, ide_config::current_dir_or("."), home, ide_config::app_data_dir(home));
  if (!row) {
    return fail(not_detected(id));
  }
  return std::move(*row);
}

// Harness `id` with what its files hold.
Result<ide_config::Harness> find_harness(std::string_view id) {
  std::vector<ide_config::Harness> harnesses = discover();
  const auto found = std::ranges::find_if(
      harnesses, [&](const ide_config::Harness& harness) { return harness.candidate.id == id; });
  if (found == harnesses.end()) {
    return fail(not_detected(id));
  }
  return std::move(*found);
}

// What the list says after the URL of an entry that is not the one configure writes.
std::string standing_note(const ide_config::Harness& harness, std::uint16_t port) {
  switch (ide_config::standing_of(harness, port)) {
  case ide_config::Standing::WrongPort:
    return fmt::format("  (not the service's address, {})", ide_config::lumetra_server_url(port));
  case ide_config::Standing::OtherForm:
    return fmt::format("  (another form: it {}; configure replaces it)",
                       escaped_for_display(harness.other_form.value_or("names no URL")));
  case ide_config::Standing::Absent:
  case ide_config::Standing::Configured:
    break;
  }
  return {};
}

Result<int> list_ides() {
  const std::vector<ide_config::Harness> harnesses = discover();
  if (harnesses.empty()) {
    print("  No IDEs detected.\n");
    return 0;
  }
  const std::uint16_t port = service::service_port();
  print(fmt::format("  {:<16} {:<10} {:<12} URL\n", "ID", "Installed", "Configured"));
  for (const ide_config::Harness& harness : harnesses) {
    // An editor with our entry in more than one of its files has a line for each, naming it.
    std::vector<const ide_config::Harness*> files{&harness};
    for (const ide_config::Harness& other : harness.also_in) {
      files.push_back(&other);
    }
    for (const ide_config::Harness* file : files) {
      const std::string where =
          files.size() > 1
              ? fmt::format("  ({})", escaped_for_display(file->candidate.config_path.string()))
              : std::string();
      print(fmt::format("  {:<16} {:<10} {:<12} {}{}{}\n", file->candidate.id, file->installed,
                        file->has_lumetra, escaped_for_display(file->configured_url.value_or("-")),
                        standing_note(*file, port), where));
      warn_if_unreadable(file->read_problem);
      note_entry_elsewhere(*file);
    }
  }
  return 0;
}

// " in <file>", and when the file is a project's (which its team may share) which one.
std::string in_file(const ide_config::Candidate& row) {
  std::string where = fmt::format(" in {}", escaped_for_display(row.config_path.string()));
  if (!row.confined_to.empty()) {
    where +=
        fmt::format(" (a file of the project {})", escaped_for_display(row.confined_to.string()));
  }
  return where;
}

Result<int> configure_ide(std::string_view id) {
  // What the file holds now is judged by the edit itself, under its lock.
  const ide_config::Harness harness{.candidate = LUMETRA_TRY(find_row(id))};
  // The port this install's service runs on, or the one a new start takes.
  const std::uint16_t port = service::service_port();
  if (harness.candidate.config_type == ide_config::ConfigType::Manual) {
    print(fmt::format("  {} requires manual configuration:\n", harness.candidate.label));
    for (const std::string& line :
         ide_config::manual_steps(harness.candidate, port).value_or(std::vector<std::string>{})) {
      print(fmt::format("{}\n", line));
    }
    return 0;
  }
  const bool changed = LUMETRA_TRY(ide_config::configure_harness(harness, port));
  print(changed ? fmt::format("  Configured {}{}\n", harness.candidate.label,
                              in_file(harness.candidate))
                : fmt::format("  {} already configured correctly\n", harness.candidate.label));
  return 0;
}

Result<int> remove_ide(std::string_view id) {
  const ide_config::Harness harness = LUMETRA_TRY(find_harness(id));
  const std::vector<fs::path> removed = LUMETRA_TRY(ide_config::remove_harness(harness));
  if (removed.empty()) {
    print(fmt::format("  {} was not configured\n", harness.candidate.label));
    note_entry_elsewhere(harness);
    return 0;
  }
  std::string files;
  for (const fs::path& path : removed) {
    files += fmt::format("{}{}", files.empty() ? "" : ", ", escaped_for_display(path.string()));
  }
  print(fmt::format("  Removed Lumetra from {} in {}\n", harness.candidate.label, files));
  return 0;
}

Result<int> run_ides(const std::optional<IdesAction>& action) {
  if (!action) {
    return list_ides();
  }
  return std::visit(Overloaded{
                        [](const IdesAction::List&) { return list_ides(); },
                        [](const IdesAction::Configure& a) { return configure_ide(a.id); },
                        [](const IdesAction::Remove& a) { return remove_ide(a.id); },
                    },
                    action->value);
}

// ---- setup rules ------------------------------------------------------------------------

Result<int> list_rules() {
  print(fmt::format("  {:<10} {:<10} {:<12} Label\n", "ID", "Installed", "Configured"));
  for (const agent_rules::AgentRuleTarget& target :
       agent_rules::list_agent_rule_targets(ide_config::home_dir())) {
    print(fmt::format("  {:<10} {:<10} {:<12} {}\n", target.id, target.detected, target.enabled,
                      target.label));
    warn_if_unreadable(editors::read_problem(target.path));
  }
  return 0;
}

// A change of a rule or skill target: an unknown id is the error `unknown`; otherwise one line
// naming the path, `done` when something was written, `unchanged` when nothing was.
Result<int> report_change(Result<std::optional<agent_rules::TargetChange>> result,
                          std::string_view unknown, std::string_view id, std::string_view done,
                          std::string_view unchanged, const fs::path& leaf = {}) {
  const std::optional<agent_rules::TargetChange> change = LUMETRA_TRY(std::move(result));
  if (!change) {
    return fail(fmt::format("{}: {}", unknown, escaped_for_display(id)));
  }
  const fs::path path = leaf.empty() ? change->path : change->path / leaf;
  print(fmt::format("  {} {}\n", change->changed ? done : unchanged,
                    escaped_for_display(path.string())));
  return 0;
}

Result<int> run_rules(const std::optional<RulesAction>& action) {
  if (!action) {
    return list_rules();
  }
  return std::visit(
      Overloaded{
          [](const RulesAction::List&) { return list_rules(); },
          [](const RulesAction::Enable& a) {
            return report_change(agent_rules::enable_agent_rule(a.id, ide_config::home_dir()),
                                 "unknown rule target", a.id,
                                 "Enabled Lumetra-first policy:", "Already enabled:");
          },
          [](const RulesAction::Disable& a) {
            return report_change(agent_rules::remove_agent_rule(a.id, ide_config::home_dir()),
                                 "unknown rule target", a.id,
                                 "Removed Lumetra-first policy:", "Was not enabled:");
          },
      },
      action->value);
}

// ---- setup skills -----------------------------------------------------------------------

Result<int> list_skills() {
  const fs::path home = ide_config::home_dir();
  print(fmt::format("  {:<14} {:<10} Label\n", "ID", "Installed"));
  for (const agent_rules::SkillTarget& target : agent_rules::list_skill_targets(home)) {
    const auto status = agent_rules::get_skill_status(target.id, home);
    print(
        fmt::format("  {:<14} {:<10} {}\n", target.id, status && status->installed, target.label));
  }
  return 0;
}

Result<int> run_skills(const std::optional<SkillsAction>& action) {
  if (!action) {
    return list_skills();
  }
  return std::visit(
      Overloaded{
          [](const SkillsAction::List&) { return list_skills(); },
          [](const SkillsAction::Install& a) {
            auto installed = agent_rules::install_global_skill_from_assets(
                a.id, ide_config::home_dir(), a.force);
            if (installed && *installed && (*installed)->kept_other) {
              print(fmt::format("  Kept {}: it is not the skill file this program "
                                "writes (--force replaces it)\n",
                                escaped_for_display(((*installed)->path / "SKILL.md").string())));
              return Result<int>(0);
            }
            // The integration reports the skill folder; the line names the file in
            // it.
            return report_change(std::move(installed), "unknown skill target", a.id,
                                 "Installed skill to", "Already installed:", "SKILL.md");
          },
      },
      action->value);
}

} // namespace

Result<int> dispatch_setup(const SetupAction& action) {
  return std::visit(Overloaded{
                        [](const SetupAction::Ides& a) { return run_ides(a.action); },
                        [](const SetupAction::Rules& a) { return run_rules(a.action); },
                        [](const SetupAction::Skills& a) { return run_skills(a.action); },
                    },
                    action.value);
}

} // namespace lumetra::launcher
