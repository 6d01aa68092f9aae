#pragma once
// The endpoint handlers of the dashboard server: setup, folder picker and path check,
// service control and repositories. Each takes the shared state and one request and returns
// the complete answer; the router registers them under their routes (noted beside each)
// behind its guards. Handlers that take an `:id` read `Request::id`; none of them reads a
// query or a body unless noted.
//
// The blocking work (scans, setup changes, service operations, runtime calls, the folder
// dialog) runs on the thread that calls the handler; the server calls them on its workers.
// Nothing here is cached except the repository list (`repos_cache`), and nothing here waits
// on another request except for the runtime (inside `call_mcp`) and the one folder dialog.

#include "common/error.hpp"
#include "dashboard/app_state.hpp"
#include "editors/agent_rules.hpp"
#include "editors/ide_config.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumetra::dashboard {

// ---- setup ----------------------------------------------------------------------------

Answer update_available(const AppState& state, const Request& request); // GET /api/update/available
Answer setup_get(const AppState& state, const Request& request);        // GET /api/setup
Answer setup_ides_get(const AppState& state, const Request& request);   // GET /api/setup/ides
Answer setup_ide_install(const AppState& state, const Request& request); // POST /api/setup/ides/:id
Answer setup_ide_remove(const AppState& state,
                        const Request& request); // DELETE /api/setup/ides/:id
Answer setup_skills_get(const AppState& state, const Request& request); // GET /api/setup/skills
Answer setup_skill_install(const AppState& state,
                           const Request& request); // POST /api/setup/skills/:id
Answer setup_skill_remove(const AppState& state,
                          const Request& request); // DELETE /api/setup/skills/:id
Answer setup_rule_install(const AppState& state,
                          const Request& request); // POST /api/setup/agent-rules/:id
Answer setup_rule_remove(const AppState& state,
                         const Request& request); // DELETE /api/setup/agent-rules/:id

// 500 {"error": code, "message": message}.
[[nodiscard]] Answer internal_error(std::string_view code, std::string_view message);

// What one setup change gives: an error, no such target (none), or whether it changed a
// file, with any extra members of the answer.
struct SetupChange {
  bool changed = false;
  nlohmann::json extra = nlohmann::json::object();
};
using SetupOutcome = Result<std::optional<SetupChange>>;

// Runs one change and answers it: 200 {"changed": flag, ...extra}, 404 unknown_target, 500
// setup_failed with the whole error (the file it names and the system's reason, as the
// command line says it), or 500 internal_error "setup task panicked" when it throws.
[[nodiscard]] Answer setup_op(const std::function<SetupOutcome()>& operation);

// The editor rows of the harnesses on this machine and the URL they must name.
[[nodiscard]] std::pair<nlohmann::json, std::string> harnesses_json(std::uint16_t port);
[[nodiscard]] nlohmann::json serialize_harness(const editors::ide_config::Harness& harness,
                                               std::string_view target_url, std::uint16_t port);
[[nodiscard]] nlohmann::json agent_rule_row(const editors::agent_rules::AgentRuleTarget& target);
[[nodiscard]] nlohmann::json
skill_row(const editors::agent_rules::SkillTarget& target,
          const std::optional<editors::agent_rules::SkillStatus>& status);
[[nodiscard]] nlohmann::json agent_rules_json();
[[nodiscard]] nlohmann::json skills_json();
[[nodiscard]] std::optional<editors::ide_config::Harness> find_harness(std::string_view id);

// Removes what the skill install wrote into `skill_dir`: its SKILL.md (a link as the link
// itself), then the folder when nothing else is left in it. A link is never followed: a skill
// folder that is a link, anything else in the folder and a SKILL.md that is a folder stay,
// and are listed in `kept`. False when nothing was removed.
struct SkillRemoval {
  bool changed = false;
  std::vector<std::filesystem::path> kept;
};
[[nodiscard]] Result<SkillRemoval> remove_skill_files(const std::filesystem::path& skill_dir);

// ---- folder picker and path check -----------------------------------------------------

// POST /api/browse-folder: {"path": folder or null}; 409 picker_busy while another dialog is
// open; 500 picker_failed with the reason when no dialog can be shown.
Answer browse_folder(const AppState& state, const Request& request);
// GET /api/path-info?path=...: {"directory", "exists", "path"}; a path that is missing,
// empty or holds NUL is 400 path_required (`path_required_answer`), a query that cannot be
// decoded 400 invalid_query.
Answer path_info(const AppState& state, const Request& request);

// How long a folder dialog may stay open before it is closed and answered with no folder.
inline constexpr std::chrono::milliseconds k_picker_time_limit = std::chrono::minutes(10);
// Changes the limit for the dialogs opened from now on (tests shorten it).
void set_picker_time_limit(std::chrono::milliseconds limit);

// Shows the first folder dialog found on PATH (zenity, kdialog, yad), when a display is set,
// and waits for it up to `limit`. The chosen folder, or none: cancelled, the dialog failed or
// the limit passed (the dialog is then closed). Errors: "no display for the folder dialog",
// "no folder dialog found (install zenity, kdialog or yad)", "failed to start the folder
// dialog" with the cause under it.
[[nodiscard]] Result<std::optional<std::string>> pick_folder(std::chrono::milliseconds limit);

// The query of /api/path-info: `path` once at most; other names are ignored. Fails with the
// decoder's reason ("duplicate field `path`").
struct PathInfoQuery {
  std::optional<std::string> path;
};
[[nodiscard]] Result<PathInfoQuery> decode_path_info_query(std::string_view query);

// True when the path names a network location: it starts with two separators ("//host",
// and on Windows "\\host" too). Such paths are refused before anything touches them.
[[nodiscard]] bool names_network_location(std::string_view path);
// 400 {"error": "network_path", "message": ...}.
[[nodiscard]] Answer network_path_answer();
// 400 {"error": "path_required", "message": ...}.
[[nodiscard]] Answer path_required_answer();

// True when the path holds a NUL byte. Such a path names no file or folder: the two below
// never hand it to the system, which would read it only up to the NUL.
[[nodiscard]] bool holds_nul(std::string_view path);

// (exists, directory) of the path, links followed; (false, false) for one holding NUL.
[[nodiscard]] std::pair<bool, bool> path_info_for(const std::filesystem::path& path);

// The platform's canonical absolute path, or the path unchanged when that fails or it holds
// NUL.
[[nodiscard]] std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// A path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// ---- service control ------------------------------------------------------------------

Answer service_start(const AppState& state, const Request& request);   // POST /api/service/start
Answer service_stop(const AppState& state, const Request& request);    // POST /api/service/stop
Answer service_restart(const AppState& state, const Request& request); // POST /api/service/restart
Answer service_enable(const AppState& state, const Request& request);  // POST /api/service/enable
Answer service_enable_and_start(const AppState& state,
                                const Request& request); // POST /api/service/enable-and-start
Answer service_disable(const AppState& state, const Request& request); // POST /api/service/disable
Answer service_disable_and_stop(const AppState& state,
                                const Request& request); // POST /api/service/disable-and-stop

// Runs `operation`: 200 {"ok": true} with the members of its result on success, 500
// service_failed with the outermost message on failure, 500 internal_error "service task
// panicked" when it throws. `service_op` is the same for an operation that tells nothing more.
[[nodiscard]] Answer service_op_with(const std::function<Result<nlohmann::json>()>& operation);
[[nodiscard]] Answer service_op(const std::function<Status()>& operation);

// ---- repositories ---------------------------------------------------------------------

Answer repos_list(const AppState& state, const Request& request); // GET /api/repos
Answer repos_add(const AppState& state, const Request& request);  // POST /api/repos (body)
// GET /api/repos/:id: the row of the list whose `repo_id` (else `id`) is the id, as the
// runtime reported it; 404 repo_not_found when the list has none. It asks and stores the list
// as `repos_list` does, and serves the stored list when the runtime fails.
Answer repos_get(const AppState& state, const Request& request);
Answer repos_archive(const AppState& state, const Request& request); // PUT /api/repos/:id/archive
Answer repos_restore(const AppState& state, const Request& request); // PUT /api/repos/:id/restore
Answer repos_remove(const AppState& state, const Request& request);  // DELETE /api/repos/:id
Answer repos_reindex(const AppState& state, const Request& request); // POST /api/repos/:id/reindex
Answer repos_embed(const AppState& state, const Request& request);   // POST /api/repos/:id/embed
// `repos_list` while its cache is fresh, from memory alone; else none.
[[nodiscard]] std::optional<Answer> repos_if_fresh(const AppState& state, const Request& request);
// `repos_get` while the list cache is fresh, from memory alone; else none.
[[nodiscard]] std::optional<Answer> repo_if_fresh(const AppState& state, const Request& request);

// Calls `tool` for `request` with {"action", "repo_id": the request's id} and the members of
// `extra`.
[[nodiscard]] Result<nlohmann::json> repos_action(const AppState& state, const Request& request,
                                                  std::string_view tool, std::string_view action,
                                                  const nlohmann::json& extra);
// The answer to an action's result: the error mapping, 202 while a removal continues, a tool
// error reported in the result, else {"ok": true} with `success_status`.
[[nodiscard]] Answer repo_action_response(const Result<nlohmann::json>& result, int success_status,
                                          std::string_view action);
// An array with a row whose `st` or `status` is "removing".
[[nodiscard]] bool lists_a_removing_repo(const nlohmann::json& list);
// The call failed with the tool error "Unsupported argument(s): ..." naming `argument`.
[[nodiscard]] bool runtime_rejected_argument(const Result<nlohmann::json>& result,
                                             std::string_view argument);

} // namespace lumetra::dashboard
