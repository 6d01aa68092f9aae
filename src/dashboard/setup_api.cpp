// The setup endpoints: editor, rule and skill listings and the six changes. Every request
// reads the files again; the home folder stands in for the project folder too.

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "dashboard/handlers.hpp"
#include "dashboard/service_state.hpp"
#include "editors/folders.hpp"
#include "editors/user_file.hpp"
#include "service/service_os.hpp"

#include <exception>
#include <system_error>

namespace lumetra::dashboard {

namespace fs = std::filesystem;
namespace ic = editors::ide_config;
namespace ar = editors::agent_rules;
using nlohmann::json;

namespace {

// The metadata of `path` can be read, links followed.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  // The error code and the type are both tested, so a missing path or a link that leads nowhere
  // gives false whichever of the two reports it.
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Why a listed file cannot be read, naming it; null when it reads or is absent.
json read_error_json(const std::optional<Error>& problem) {
  return problem ? json(problem->display()) : json(nullptr);
}

// A scan answered from `scan`, or 500 `failure` when it throws.
template <class Scan> Answer scan_answer(std::string_view failure, Scan scan) {
  try {
    // json_answer stands inside the try as well, so a throw while the answer is built ends in the
    // same 500 as a throw in the scan. The exception's own text is dropped; the client sees only
    // `failure`.
    return json_answer(scan());
  } catch (const std::exception&) {
    return internal_error("scan_failed", failure);
  } catch (...) {
    return internal_error("scan_failed", failure);
  }
}

// `change` must hold a value, since it is dereferenced unchecked; target_outcome returns before
// this call when it is empty.
SetupChange change_of(const std::optional<ar::TargetChange>& change) {
  return SetupChange{.changed = change->changed};
}

// A `TargetChange` outcome of agent_rules as a setup outcome.
SetupOutcome target_outcome(Result<std::optional<ar::TargetChange>> result) {
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  // An empty optional is no error: it means that no target has this id, and setup_op turns it into
  // a 404, while a real error becomes a 500.
  if (!*result) {
    return std::optional<SetupChange>();
  }
  return std::optional<SetupChange>(change_of(*result));
}

// Runs `change` on the harness called `id`, found by a new discovery on each call, so the change
// starts from the files as they are now. An unknown id gives the empty outcome without calling
// `change`, and an error from `change` is passed on as it is.
SetupOutcome harness_outcome(std::string_view id,
                             const std::function<Result<bool>(const ic::Harness&)>& change) {
  const std::optional<ic::Harness> harness = find_harness(id);
  if (!harness) {
    return std::optional<SetupChange>();
  }
  const bool changed = LUMETRA_TRY(change(*harness));
  return std::optional<SetupChange>(SetupChange{.changed = changed});
}

json autostart_json(const fs::path& home) {
  const service::service_os::AutostartStatus status = service::service_os::autostart_status(home);
  // "enabled" has three values: true, false, and null when the status holds no answer, so the page
  // can tell unknown from off.
  return json{
      {"enabled", status.enabled ? json(*status.enabled) : json(nullptr)},
      {"label", status.name},
      {"type", strings::ascii_lower(service::service_os::autostart_kind_name(status.kind))}};
}

} // namespace

// File names may hold bytes that are not UTF-8, and nlohmann::json throws when it serializes such
// a string, so every path goes through here before it enters an answer. The decoding can lose
// bytes: the text is for showing, not for opening the file again.
std::string path_text(const fs::path& path) {
  return utf8::decode_lossy(path.native());
}

Answer internal_error(std::string_view code, std::string_view message) {
  return error_answer(500, code, message);
}

json serialize_harness(const ic::Harness& harness, std::string_view /*target_url*/,
                       std::uint16_t port) {
  const bool manual = harness.candidate.config_type == ic::ConfigType::Manual;
  const auto steps = ic::manual_steps(harness.candidate, port);
  // "hasLumetra" is what the discovery found, while "urlOk" is judged against `port`, so the two
  // are separate facts. "instructions" follows what manual_steps returns and "preview" is null for
  // a manual harness; a reader of the row must accept null in both.
  return json{
      {"configPath", path_text(harness.candidate.config_path)},
      {"configuredUrl", harness.configured_url ? json(*harness.configured_url) : json(nullptr)},
      {"hasLumetra", harness.has_lumetra},
      {"id", harness.candidate.id},
      {"installed", harness.installed},
      {"instructions", steps ? json(*steps) : json(nullptr)},
      {"label", harness.candidate.label},
      {"manual", manual},
      {"preview", manual ? json(nullptr) : json(ic::preview_harness(harness, port))},
      {"readError", read_error_json(harness.read_problem)},
      {"type", strings::ascii_lower(ic::config_type_name(harness.candidate.config_type))},
      {"urlOk", ic::standing_of(harness, port) == ic::Standing::Configured},
  };
}

// Returns the rows together with the URL made from the same `port`, so the target URL shown and
// each row's "urlOk" and preview speak of one port.
std::pair<json, std::string> harnesses_json(std::uint16_t port) {
  const fs::path home = ic::home_dir();
  const std::string target_url = ic::lumetra_server_url(port);
  json rows = json::array();
  for (const ic::Harness& harness : ic::discover_harnesses(home, home, ic::app_data_dir(home))) {
    rows.push_back(serialize_harness(harness, target_url, port));
  }
  return {std::move(rows), target_url};
}

// "toolDetected" looks at the tool's own folder and "readError" at the rule file, so a tool can be
// detected while its rule file does not exist yet.
json agent_rule_row(const ar::AgentRuleTarget& target) {
  return json{{"configured", target.enabled},
              {"id", target.id},
              {"label", target.label},
              {"path", path_text(target.path)},
              {"readError", read_error_json(editors::read_problem(target.path))},
              {"toolDetected", metadata_readable(target.detect_dir)}};
}

// Without a status the row still appears: not installed, with the target's own folder as its path.
// With one, the status's folder is shown, which is also the folder setup_skill_remove works on.
json skill_row(const ar::SkillTarget& target, const std::optional<ar::SkillStatus>& status) {
  return json{{"id", target.id},
              {"installed", status && status->installed},
              {"label", target.label},
              {"path", path_text(status ? status->skill_dir : target.skill_dir)},
              {"toolDetected", metadata_readable(target.detect_dir)}};
}

json agent_rules_json() {
  json rows = json::array();
  for (const ar::AgentRuleTarget& target : ar::list_agent_rule_targets(ic::home_dir())) {
    rows.push_back(agent_rule_row(target));
  }
  return rows;
}

json skills_json() {
  const fs::path home = ic::home_dir();
  json rows = json::array();
  for (const ar::SkillTarget& target : ar::list_skill_targets(home, home)) {
    rows.push_back(skill_row(target, ar::get_skill_status(target.id, home, home)));
  }
  return rows;
}

std::optional<ic::Harness> find_harness(std::string_view id) {
  const fs::path home = ic::home_dir();
  for (ic::Harness& harness : ic::discover_harnesses(home, home, ic::app_data_dir(home))) {
    // Ids are compared exactly, letter case included, and the first match wins.
    if (harness.candidate.id == id) {
      // `harness` is a reference into the list, so a plain return would copy it; moving out of the
      // list is fine because the loop ends here.
      return std::move(harness);
    }
  }
  return std::nullopt;
}

// Runs one change and maps its outcome: an error gives 500 "setup_failed" with the error's text,
// an empty optional gives 404, and a value gives the answer body. A throw gives a 500 with a fixed
// message instead.
Answer setup_op(const std::function<SetupOutcome()>& operation) {
  try {
    SetupOutcome outcome = operation();
    if (!outcome) {
      return internal_error("setup_failed", outcome.error().display());
    }
    if (!*outcome) {
      return error_answer(404, "unknown_target",
                          "No editor, agent rule or skill of that name was found on this "
                          "computer.");
    }
    // The outcome's extra fields are the base of the body, and "changed" is written last, so it
    // wins over an extra field of that name. `extra` must be an object or null: nlohmann::json
    // throws when any other type is indexed by a key.
    json body = std::move((*outcome)->extra);
    body["changed"] = (*outcome)->changed;
    return json_answer(body);
  } catch (const std::exception&) {
    return internal_error("internal_error", "setup task panicked");
  } catch (...) {
    return internal_error("internal_error", "setup task panicked");
  }
}

Answer update_available(const AppState& /*state*/, const Request& /*request*/) {
  return json_answer(json{{"available", false}, {"version", nullptr}});
}

Answer setup_get(const AppState& state, const Request& /*request*/) {
  return scan_answer("setup scan failed", [&] {
    // One lookup supplies both the port and the running flag, so the URLs and the service state in
    // an answer come from the same moment.
    const service::ServiceEndpoint runtime = state.runtime();
    auto [ides, target_url] = harnesses_json(runtime.port.port);
    json autostart = autostart_json(ic::home_dir());
    // The doubled braces after "service" matter: they make an object with one key, where single
    // braces would make a two-element array.
    return json{{"agentRules", agent_rules_json()},
                {"autostart", std::move(autostart)},
                {"ides", std::move(ides)},
                {"service", {{"running", counts_as_running(runtime.service)}}},
                {"targetUrl", std::move(target_url)}};
  });
}

// The lighter form of setup_get: the same rule and editor listings, without the autostart and
// service lookups.
Answer setup_ides_get(const AppState& state, const Request& /*request*/) {
  return scan_answer("setup scan failed", [&] {
    auto [ides, target_url] = harnesses_json(state.runtime_port());
    return json{{"agentRules", agent_rules_json()},
                {"ides", std::move(ides)},
                {"targetUrl", std::move(target_url)}};
  });
}

Answer setup_skills_get(const AppState& /*state*/, const Request& /*request*/) {
  return scan_answer("skill scan failed", [] { return json{{"skills", skills_json()}}; });
}

Answer setup_ide_install(const AppState& state, const Request& request) {
  const std::uint16_t port = state.runtime_port();
  return setup_op([&] {
    return harness_outcome(request.id, [port](const ic::Harness& harness) {
      // Writes for the port the runtime is on now; a later listing judges "urlOk" against the port
      // of its own time, so a change of port shows up there.
      return ic::configure_harness(harness, port);
    });
  });
}

Answer setup_ide_remove(const AppState& /*state*/, const Request& request) {
  return setup_op([&] {
    return harness_outcome(request.id, [](const ic::Harness& harness) -> Result<bool> {
      // "changed" is true when remove_harness returns a non-empty result. An empty one is still a
      // success, answered with false and not with 404.
      return !LUMETRA_TRY(ic::remove_harness(harness)).empty();
    });
  });
}

Answer setup_skill_install(const AppState& /*state*/, const Request& request) {
  return setup_op([&] {
    const fs::path home = ic::home_dir();
    return target_outcome(ar::install_global_skill_from_assets(request.id, home, home, false));
  });
}

Answer setup_skill_remove(const AppState& /*state*/, const Request& request) {
  return setup_op([&]() -> SetupOutcome {
    const fs::path home = ic::home_dir();
    // The status supplies the folder to clean and also tells whether the id is known; without one
    // nothing is touched and the answer is 404.
    const std::optional<ar::SkillStatus> status = ar::get_skill_status(request.id, home, home);
    if (!status) {
      return std::optional<SetupChange>();
    }
    const SkillRemoval removal = LUMETRA_TRY(remove_skill_files(status->skill_dir));
    json kept = json::array();
    // Lists what stayed behind. If SKILL.md was edited by the user and is the only entry,
    // "changed" is false and "kept" holds its path; if it was as installed and a notes.md lies
    // beside it, "changed" is true and "kept" holds only notes.md.
    for (const fs::path& path : removal.kept) {
      kept.push_back(path_text(path));
    }
    return std::optional<SetupChange>(
        SetupChange{.changed = removal.changed, .extra = json{{"kept", std::move(kept)}}});
  });
}

Answer setup_rule_install(const AppState& /*state*/, const Request& request) {
  return setup_op(
      [&] { return target_outcome(ar::enable_agent_rule(request.id, ic::home_dir())); });
}

Answer setup_rule_remove(const AppState& /*state*/, const Request& request) {
  // home_dir is called inside the operation, so a throw from it is answered by setup_op instead of
  // leaving the handler.
  return setup_op(
      [&] { return target_outcome(ar::remove_agent_rule(request.id, ic::home_dir())); });
}

} // namespace lumetra::dashboard
