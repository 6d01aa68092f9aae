// The one table of the dashboard's API: path pattern, method, handler, in registration order.

#include "dashboard/handlers.hpp"
#include "dashboard/proxy_endpoints.hpp"
#include "dashboard/router.hpp"

namespace lumetra::dashboard {
namespace {

using enum Method;

// A path may stand in several rows that differ in method: GET on `/api/repos/:id` reaches
// `repos_get`, DELETE reaches `repos_remove`, and both take the repository from `request.id`.
// `repos_add` is marked `BodyKind::Json` because it parses `request.body`. For the repository
// rows, the last entry answers from `repos_cache` without calling the runtime, or gives none when
// the list is not fresh; the handler then asks the runtime, so both must shape their answers
// alike. Shorter rows leave the remaining members to the defaults of `Route`.
constexpr Route k_routes[] = {
    {"/api/dashboard/identity", Get, identity, BodyKind::None, Runs::AtOnce},
    {"/api/update/available", Get, update_available},
    {"/api/setup", Get, setup_get},
    {"/api/setup/ides", Get, setup_ides_get},
    {"/api/setup/ides/:id", Post, setup_ide_install},
    {"/api/setup/ides/:id", Delete, setup_ide_remove},
    {"/api/setup/skills", Get, setup_skills_get},
    {"/api/setup/skills/:id", Post, setup_skill_install},
    {"/api/setup/skills/:id", Delete, setup_skill_remove},
    {"/api/setup/agent-rules/:id", Post, setup_rule_install},
    {"/api/setup/agent-rules/:id", Delete, setup_rule_remove},
    {"/api/browse-folder", Post, browse_folder},
    {"/api/readiness", Get, readiness},
    {"/api/path-info", Get, path_info},
    {"/api/health", Get, health},
    {"/api/status", Get, status, BodyKind::None, Runs::OnWorker, status_if_fresh},
    {"/api/repos", Get, repos_list, BodyKind::None, Runs::OnWorker, repos_if_fresh},
    {"/api/repos", Post, repos_add, BodyKind::Json},
    {"/api/repos/:id/archive", Put, repos_archive},
    {"/api/repos/:id/restore", Put, repos_restore},
    {"/api/repos/:id", Get, repos_get, BodyKind::None, Runs::OnWorker, repo_if_fresh},
    {"/api/repos/:id", Delete, repos_remove},
    {"/api/repos/:id/reindex", Post, repos_reindex},
    {"/api/repos/:id/embed", Post, repos_embed},
    {"/api/service", Get, service_get},
    {"/api/service/start", Post, service_start},
    {"/api/service/stop", Post, service_stop},
    {"/api/service/restart", Post, service_restart},
    {"/api/service/enable", Post, service_enable},
    {"/api/service/disable", Post, service_disable},
    {"/api/service/enable-and-start", Post, service_enable_and_start},
    {"/api/service/disable-and-stop", Post, service_disable_and_stop},
};

} // namespace

// The table has internal linkage, so other sources reach it through this function, read-only.
std::span<const Route> route_table() {
  // The span takes its length from the array, so a new row needs no count changed, and it stays
  // valid because the array has static storage.
  return k_routes;
}

} // namespace lumetra::dashboard
