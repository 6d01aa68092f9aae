#pragma once
// What `status` gathers about the service: the runtime's /healthz and /status answers and the
// combined report that `status --json` writes and the terminal panel shows.

#include "runtime/update_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumetra::service {

// The runtime's /healthz answer.
struct HealthSnapshot {
  std::string status;
  std::string product;
  std::string runtime_version;
  std::uint64_t database_schema = 0;
  bool operator==(const HealthSnapshot&) const = default;
};

// The runtime's /status answer; `details` is kept as the runtime sent it (null when absent).
struct AppStatusSnapshot {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string runtime_version;
  std::string status;
  std::string summary;
  std::optional<std::uint64_t> uptime_ms;
  nlohmann::json details;
  bool operator==(const AppStatusSnapshot&) const = default;
};

// The status of the service on one port; members in written order.
struct StatusReport {
  bool running = false;             // healthy, or the pid file names a live process
  std::optional<std::uint32_t> pid; // the live pid of the pid file
  std::uint16_t port = 0;
  std::string endpoint; // "http://127.0.0.1:<port>"
  std::string launcher_version;
  std::optional<HealthSnapshot> health;
  std::optional<runtime::UpdateState> update;
  std::optional<AppStatusSnapshot> app;
};

} // namespace lumetra::service
