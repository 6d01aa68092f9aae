// The one table of the dashboard's API: path pattern, method, handler, in registration order.
// A row whose handler is not built yet names its stand-in in `placeholder::`.

#include "dashboard/handlers_placeholder.hpp"
#include "dashboard/proxy_endpoints.hpp"
#include "dashboard/router.hpp"

namespace lumetra::dashboard {
namespace {

namespace stand_in = placeholder;
using enum Method;

constexpr Route k_routes[] = {
    {"/api/dashboard/identity", Get, identity},
    {"/api/update/available", Get, stand_in::update_available},
    {"/api/setup", Get, stand_in::setup_get},
    {"/api/setup/ides", Get, stand_in::setup_ides_get},
    {"/api/setup/ides/:id", Post, stand_in::setup_ide_install},
    {"/api/setup/ides/:id", Delete, stand_in::setup_ide_remove},
    {"/api/setup/skills", Get, stand_in::setup_skills_get},
    {"/api/setup/skills/:id", Post, stand_in::setup_skill_install},
    {"/api/setup/skills/:id", Delete, stand_in::setup_skill_remove},
    {"/api/setup/agent-rules/:id", Post, stand_in::setup_rule_install},
    {"/api/setup/agent-rules/:id", Delete, stand_in::setup_rule_remove},
    {"/api/browse-folder", Post, stand_in::browse_folder},
    {"/api/readiness", Get, readiness},
    {"/api/path-info", Get, stand_in::path_info},
    {"/api/health", Get, health},
    {"/api/status", Get, status},
    {"/api/repos", Get, stand_in::repos_list},
    {"/api/repos", Post, stand_in::repos_add, BodyKind::Json},
    {"/api/repos/:id/archive", Put, stand_in::repos_archive},
    {"/api/repos/:id/restore", Put, stand_in::repos_restore},
    {"/api/repos/:id", Delete, stand_in::repos_remove},
    {"/api/repos/:id/reindex", Post, stand_in::repos_reindex},
    {"/api/repos/:id/embed", Post, stand_in::repos_embed},
    {"/api/service", Get, service_get},
    {"/api/service/start", Post, stand_in::service_start},
    {"/api/service/stop", Post, stand_in::service_stop},
    {"/api/service/restart", Post, stand_in::service_restart},
    {"/api/service/enable", Post, stand_in::service_enable},
    {"/api/service/disable", Post, stand_in::service_disable},
    {"/api/service/enable-and-start", Post, stand_in::service_enable_and_start},
    {"/api/service/disable-and-stop", Post, stand_in::service_disable_and_stop},
};

} // namespace

std::span<const Route> route_table() {
  return k_routes;
}

} // namespace lumetra::dashboard
