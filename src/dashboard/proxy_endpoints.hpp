#pragma once
// The read-only endpoints about the runtime and the service: GET /api/health, /api/status,
// /api/service and /api/readiness. None reads the query string or the body.
//
// - health: the runtime's health tool result as it is, else the mapped call failure.
// - status: the indexing status, served from `status_cache` while fresh; after a failed call
//   the last stored answer, however old, else the mapped failure.
// - service_get: {"autostart","pid","status","update","version"}; never an error answer. The
//   service runs when the pid file names a live process of this program (a pid that another
//   program now holds counts as none), else when the runtime answers its health tool.
// - readiness: which screen the page opens first; never an error answer.

#include "dashboard/app_state.hpp"

namespace lumetra::dashboard {

inline constexpr std::string_view k_indexer_tool = "lumetra_indexer_control";

[[nodiscard]] Answer health(const AppState& state, const Request& request);
[[nodiscard]] Answer status(const AppState& state, const Request& request);
// `status` while its cache is fresh, from memory alone; else none.
[[nodiscard]] std::optional<Answer> status_if_fresh(const AppState& state, const Request& request);
[[nodiscard]] Answer service_get(const AppState& state, const Request& request);
[[nodiscard]] Answer readiness(const AppState& state, const Request& request);

} // namespace lumetra::dashboard
