/*
 * Declares one free function for each name in a single macro list, all with the same parameters
 * and return type. The list macro stays defined after this header, so a source file that includes
 * it can expand the same names again with a macro of its own and keep declarations and definitions
 * in step. The inner namespace lets a name here stand beside a handler of the same name in
 * `lumetra::dashboard`, as `path_info` does.
 */
#pragma once
// Stand-ins for the handlers of the setup, repository and service-control endpoints until
// they are built: each answers 501 {"error":"not_built","message":"<name> is not built yet"}.
// Wiring a real handler is one edit of its row in route_table.cpp (`placeholder::setup_get`
// becomes `setup_get`); this file and handlers_placeholder.cpp go once no row names them.

#include "dashboard/app_state.hpp"

namespace lumetra::dashboard::placeholder {

// `X` is applied to each name with nothing between the expansions, so the macro passed in must
// bring its own semicolon or body. Every row but the last needs its trailing backslash; a `//`
// comment inside the list would swallow the rows after it, because lines are joined before
// comments are removed.
#define LUMETRA_DASHBOARD_PLACEHOLDERS(X)                                                          \
  X(update_available)                                                                              \
  X(setup_get)                                                                                     \
  X(setup_ides_get)                                                                                \
  X(setup_ide_install)                                                                             \
  X(setup_ide_remove)                                                                              \
  X(setup_skills_get)                                                                              \
  X(setup_skill_install)                                                                           \
  X(setup_skill_remove)                                                                            \
  X(setup_rule_install)                                                                            \
  X(setup_rule_remove)                                                                             \
  X(browse_folder)                                                                                 \
  X(path_info)                                                                                     \
  X(repos_list)                                                                                    \
  X(repos_add)                                                                                     \
  X(repos_archive)                                                                                 \
  X(repos_restore)                                                                                 \
  X(repos_remove)                                                                                  \
  X(repos_reindex)                                                                                 \
  X(repos_embed)                                                                                   \
  X(service_start)                                                                                 \
  X(service_stop)                                                                                  \
  X(service_restart)                                                                               \
  X(service_enable)                                                                                \
  X(service_disable)                                                                               \
  X(service_enable_and_start)                                                                      \
  X(service_disable_and_stop)

// For `setup_get` this gives `[[nodiscard]] Answer setup_get(const AppState&, const Request&);`,
// with the semicolon included.
#define LUMETRA_DECLARE_PLACEHOLDER(name)                                                          \
  [[nodiscard]] Answer name(const AppState&, const Request&);
// Needs no semicolon of its own. The helper is undefined right after, since macros ignore
// namespaces and it would otherwise reach every includer.
LUMETRA_DASHBOARD_PLACEHOLDERS(LUMETRA_DECLARE_PLACEHOLDER)
#undef LUMETRA_DECLARE_PLACEHOLDER

} // namespace lumetra::dashboard::placeholder
