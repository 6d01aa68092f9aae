// `status` and `status --json`: the report of the service on one port.

#include "service/service.hpp"

#include "common/product.hpp"
#include "service/locator.hpp"
#include "service/mcp_client.hpp"

#include <fmt/format.h>

namespace lumetra::service {
namespace {

// The runtime's indexer status for the panel: its value, or the outermost failure text.
IndexerOutcome indexer_status(std::uint16_t port) {
  McpClient client(port, k_indexer_status_timeout);
  auto answer = client.call("lumetra_indexer_control", nlohmann::json{{"action", "status"}});
  if (!answer) {
    return IndexerFailure{answer.error().message()};
  }
  return std::move(*answer);
}

} // namespace

Result<StatusReport> build_status_report(const ServiceOptions& options) {
  // This install's service, whatever port it serves: the report is of that port unless the
  // command named another.
  const ServiceEndpoint endpoint = locate_endpoint(default_install_dir(), options.port);
  const Located& found = endpoint.service;
  const std::uint16_t port = endpoint.port.port;
  std::optional<std::uint32_t> pid;
  if (found.ours() && (!options.port || !found.port || *found.port == *options.port)) {
    pid = static_cast<std::uint32_t>(found.pid());
  }
  StatusReport report{.running = false,
                      .pid = pid,
                      .port = port,
                      .endpoint = fmt::format("http://127.0.0.1:{}", port),
                      .launcher_version = std::string(product::k_version),
                      .health = LUMETRA_TRY(probe_health(port)),
                      .update = LUMETRA_TRY(load_update_state()),
                      .app = std::nullopt,
                      .phase = pid ? found.phase : std::nullopt};
  if (report.health) {
    // The app status only adds to the report; its failure leaves it out.
    auto app = probe_app_status(port);
    if (app) {
      report.app = std::move(*app);
    }
  }
  report.running = report.health.has_value() || report.pid.has_value();
  return report;
}

Result<StatusReport> status(const ServiceOptions& options,
                            const platform::terminal::Reporter& output, const PanelPrinter& panel) {
  StatusReport report = LUMETRA_TRY(build_status_report(options));
  if (options.json) {
    output.out(LUMETRA_TRY(status_report_json(report)) + "\n");
    return report;
  }
  const IndexerOutcome indexer = report.running ? indexer_status(report.port) : IndexerOutcome{};
  panel(report, indexer);
  return report;
}

} // namespace lumetra::service
