/*
 * Builds JSON answers about the runtime and its service. `health`, `status` and `readiness` ask
 * the runtime through `call_mcp`; the first two can turn a failed call into an error answer, while
 * `readiness` folds it into its fields. `service_get` combines the located service with the
 * autostart and update state. `status` and `status_if_fresh` share the cache in `AppState`.
 */
#include "dashboard/proxy_endpoints.hpp"

#include "common/product.hpp"
#include "dashboard/service_state.hpp"
#include "service/locator.hpp"
#include "service/service_files.hpp"
#include "service/service_os.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;

json health_arguments() {
  return json{{"action", "health"}, {"compress_payload", false}};
}

json autostart_json() {
  const auto autostart =
      service::service_os::autostart_status(service::service_os::default_home_dir());
  std::string kind(service::service_os::autostart_kind_name(autostart.kind));
  // Taken as `unsigned char` because `std::tolower` is undefined for negative values.
  std::ranges::transform(kind, kind.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // `enabled` has three states: true, false, and null when the query could not tell.
  return json{{"enabled", autostart.enabled ? json(*autostart.enabled) : json(nullptr)},
              {"label", autostart.name},
              {"type", kind}};
}

json update_json() {
  auto loaded = service::load_update_state();
  // A failed load and an absent state both become null, so the update part cannot fail the whole
  // answer.
  if (!loaded || !*loaded) {
    return nullptr;
  }
  auto value = (*loaded)->to_json_value();
  return value ? *std::move(value) : json(nullptr);
}

} // namespace

Answer health(const AppState& state, const Request& request) {
  auto result = call_mcp(state, request, k_indexer_tool, health_arguments());
  if (!result) {
    return mcp_error_response(result.error(), "check its health");
  }
  return json_answer(*result);
}

std::optional<Answer> status_if_fresh(const AppState& state, const Request& /*request*/) {
  return fresh_answer_of(*state.status_cache);
}

Answer status(const AppState& state, const Request& request) {
  if (auto fresh = status_if_fresh(state, request)) {
    return *std::move(fresh);
  }
  auto result = call_mcp(state, request, k_indexer_tool,
                         json{{"action", "status"}, {"compress_payload", false}});
  // Locked only after the call returns, so a slow runtime does not hold the cache. Requests that
  // miss together may therefore each call the runtime.
  const std::scoped_lock lock(state.status_cache->mutex);
  if (result) {
    state.status_cache->value.set(*result);
    return json_answer(*result);
  }
  // The stale answer is not stored again, so serving it does not make it count as fresh.
  if (auto stale = state.status_cache->value.stale()) {
    return json_answer(*stale);
  }
  return mcp_error_response(result.error(), "report indexing status");
}

Answer service_get(const AppState& state, const Request& /*request*/) {
  // This install's service, found as the command line's `status` finds it.
  const service::Located found = state.runtime().service;
  // The pid is given only for this install's own service; `status` is decided separately by
  // `counts_as_running`.
  const auto pid =
      found.ours() ? std::optional<std::uint32_t>(found.pid()) : std::optional<std::uint32_t>();
  return json_answer(json{{"autostart", autostart_json()},
                          {"pid", pid ? json(*pid) : json(nullptr)},
                          {"status", counts_as_running(found) ? "running" : "stopped"},
                          {"update", update_json()},
                          {"version", product::k_version}});
}

Answer readiness(const AppState& state, const Request& request) {
  const auto result = call_mcp(state, request, k_indexer_tool, health_arguments());
  const bool known = result.has_value();
  std::uint64_t registered = 0;
  if (known && result->is_object()) {
    const auto count = result->find("repo_count");
    // Accepts non-negative integers whether stored signed or unsigned: 3 gives 3, while -1, 2.5 or
    // a missing count leaves 0.
    if (count != result->end() && count->is_number_integer() &&
        (count->is_number_unsigned() || count->get<std::int64_t>() >= 0)) {
      registered = count->get<std::uint64_t>();
    }
  }
  // A failed call also leaves `registered` at 0, so `known` is tested too: known with 0 gives
  // "first-run", known with 3 or unknown gives "overview".
  return json_answer(
      json{{"autostart", autostart_json()},
           {"clients", {{"connected", 0}, {"detected", 0}, {"names", json::array()}}},
           {"repos", {{"known", known}, {"registered", registered}}},
           {"route", known && registered == 0 ? "first-run" : "overview"},
           {"service", {{"running", counts_as_running(state.runtime().service)}}}});
}

} // namespace lumetra::dashboard
