// The document of `status --json`.

#include "service/status_report.hpp"

#include "common/display_text.hpp"

namespace lumetra::service {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered health_value(const std::optional<HealthSnapshot>& health) {
  if (!health) {
    return nullptr;
  }
  Ordered value = Ordered::object();
  value["status"] = health->status;
  value["product"] = health->product;
  value["runtime_version"] = health->runtime_version;
  value["database_schema"] = health->database_schema;
  return value;
}

Ordered app_value(const std::optional<AppStatusSnapshot>& app) {
  if (!app) {
    return nullptr;
  }
  Ordered value = Ordered::object();
  value["schema_version"] = app->schema_version;
  value["product"] = app->product;
  value["runtime_version"] = app->runtime_version;
  value["status"] = app->status;
  value["summary"] = app->summary;
  value["uptime_ms"] = app->uptime_ms ? Ordered(*app->uptime_ms) : Ordered(nullptr);
  value["details"] = app->details;
  return value;
}

// The update state with its members in the order of state.json.
Result<Ordered> update_value(const std::optional<runtime::UpdateState>& update) {
  if (!update) {
    return Ordered(nullptr);
  }
  // Refuses times beyond 64 bits, which a JSON reader could not take back exactly.
  (void)LUMETRA_TRY(update->to_json_value());
  return Ordered::parse(LUMETRA_TRY(update->serialize()));
}

} // namespace

Result<std::string> status_report_json(const StatusReport& report) {
  Ordered document = Ordered::object();
  document["running"] = report.running;
  document["pid"] = report.pid ? Ordered(*report.pid) : Ordered(nullptr);
  document["port"] = report.port;
  document["endpoint"] = report.endpoint;
  document["launcher_version"] = report.launcher_version;
  document["health"] = health_value(report.health);
  document["update"] = LUMETRA_TRY(update_value(report.update));
  document["app"] = app_value(report.app);
  document["last_end"] = report.last_end ? Ordered(*report.last_end) : Ordered(nullptr);
  document["log"] = report.log;
  document["port_held"] = report.port_held ? Ordered(*report.port_held) : Ordered(nullptr);
  // The runtime's texts reach a terminal: no control character survives, the document
  // reads back the same.
  return escaped_json_text(document.dump(2, ' ', false, Ordered::error_handler_t::replace));
}

} // namespace lumetra::service
