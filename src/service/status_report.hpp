#pragma once
// What `status` gathers about the service: the runtime's /healthz and /status answers and the
// combined report that `status --json` writes and the terminal panel shows.

#include "runtime/update_state.hpp"
#include "service/service_phase.hpp"

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace lumetra::service {

// The runtime's /healthz answer.
struct HealthSnapshot {
  std::string status;
  std::string product;
  std::string runtime_version;
  std::uint64_t database_schema = 0;
  bool operator==(const HealthSnapshot&) const = default;

  // All four members required, others ignored; a repeated member, a wrong type or a
  // negative or fractional schema makes the body invalid.
  [[nodiscard]] static Result<HealthSnapshot> deserialize(std::string_view body);
};

// The runtime's /status answer; `details` is kept as the runtime sent it (null when absent).
struct AppStatusSnapshot {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string runtime_version;
  std::string status;
  std::string summary;
  std::optional<std::uint64_t> uptime_ms;
  nlohmann::ordered_json details; // members in the order sent
  bool operator==(const AppStatusSnapshot&) const = default;

  // The first five members required; `uptime_ms` and `details` optional (absent or null is
  // none); others ignored; a repeated member or a wrong type makes the body invalid.
  [[nodiscard]] static Result<AppStatusSnapshot> deserialize(std::string_view body);
};

// The status of the service on one port; members in written order, but for `phase`, which
// the panel shows and the JSON document leaves out.
struct StatusReport {
  bool running = false;             // healthy, or this install's service runs
  std::optional<std::uint32_t> pid; // the pid of this install's service
  std::uint16_t port = 0;
  std::string endpoint; // "http://127.0.0.1:<port>"
  std::string launcher_version;
  std::optional<HealthSnapshot> health;
  std::optional<runtime::UpdateState> update;
  std::optional<AppStatusSnapshot> app;
  std::optional<ServicePhase> phase; // what this install's service says it is doing
};

// The document of `status --json`: every member in the order above, `update` as state.json
// has it, two-space indentation, no final line break. Fails when the update state holds a
// time beyond 64 bits.
[[nodiscard]] Result<std::string> status_report_json(const StatusReport& report);

// What the panel shows of the runtime's indexer: no call was made (the service is not
// running), the call failed (its outermost message), or the value that the
// `lumetra_indexer_control` tool returned for {"action": "status"}.
struct IndexerFailure {
  std::string message;
  bool operator==(const IndexerFailure&) const = default;
};
using IndexerOutcome = std::variant<std::monostate, IndexerFailure, nlohmann::json>;

} // namespace lumetra::service
