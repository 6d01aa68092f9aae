// The /healthz and /status probes, their snapshot readers and the waits.

#include "service/probes.hpp"

#include "common/json_document.hpp"
#include "common/json_reader.hpp"
#include "common/product.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "service/activation.hpp"

#include <thread>

#include <fmt/format.h>

namespace lumetra::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_health_body_max = 64 * 1024;
// The status details list every repository; a large install stays well below this.
constexpr std::uint64_t k_status_body_max = 8 * 1024 * 1024;
constexpr auto k_health_poll = std::chrono::milliseconds(250);
constexpr auto k_quiet_poll = std::chrono::milliseconds(20);
constexpr auto k_exit_grace = std::chrono::milliseconds(500);

// One GET to the runtime on 127.0.0.1 with a total time limit. None when the runtime did not
// answer, timed out or answered outside 200-299; the body otherwise. A body past its cap is
// an answer that cannot be read: the error `invalid`, the transfer's text as its cause.
Result<std::optional<std::string>> get_body(std::uint16_t port, std::string_view path,
                                            std::chrono::seconds timeout, std::uint64_t max_body,
                                            std::string_view invalid) {
  net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}{}", port, path),
                           .max_body_bytes = max_body};
  request.connect_timeout = timeout;
  request.deadline = timeout;
  request.stall_time = std::chrono::seconds(0);
  auto response = net::http_get(request);
  if (!response) {
    if (response.error().find<net::BodyTooLarge>() != nullptr) {
      return fail(std::move(response.error()).context(std::string(invalid)));
    }
    return std::nullopt;
  }
  if (response->status < 200 || response->status > 299) {
    return std::nullopt;
  }
  return std::move(response->body);
}

} // namespace

Result<HealthSnapshot> HealthSnapshot::deserialize(std::string_view body) {
  // The same document the activation check reads; only what is judged differs.
  HealthResponse read = LUMETRA_TRY(read_health_response(body));
  return HealthSnapshot{.status = std::move(read.status),
                        .product = std::move(read.product),
                        .runtime_version = std::move(read.runtime_version),
                        .database_schema = read.database_schema};
}

Result<AppStatusSnapshot> AppStatusSnapshot::deserialize(std::string_view body) {
  const json::Value value = LUMETRA_TRY(json::parse(body));
  const json::ObjectReader reader =
      LUMETRA_TRY(json::ObjectReader::open(value, "an app status object"));
  AppStatusSnapshot snapshot{
      .schema_version = LUMETRA_TRY(reader.u32("schema_version")),
      .product = LUMETRA_TRY(reader.string("product")),
      .runtime_version = LUMETRA_TRY(reader.string("runtime_version")),
      .status = LUMETRA_TRY(reader.string("status")),
      .summary = LUMETRA_TRY(reader.string("summary")),
      .uptime_ms = LUMETRA_TRY(reader.optional_field("uptime_ms", json::to_u64)),
      .details = nullptr,
  };
  if (reader.optional("details") != nullptr) {
    // The strict reader accepted the text, so this parse succeeds; the details are kept as
    // the runtime sent them.
    auto tree = json::parse_ordered_document(body);
    if (tree && tree->is_object() && tree->contains("details")) {
      snapshot.details = std::move(tree->at("details"));
    }
  }
  return snapshot;
}

Result<std::optional<HealthSnapshot>> probe_health(std::uint16_t port) {
  constexpr std::string_view k_invalid = "invalid /healthz response";
  const auto body =
      LUMETRA_TRY(get_body(port, "/healthz", k_health_probe_timeout, k_health_body_max, k_invalid));
  if (!body) {
    return std::nullopt;
  }
  HealthSnapshot snapshot =
      LUMETRA_TRY(with_context(HealthSnapshot::deserialize(*body), std::string(k_invalid)));
  if (snapshot.status != "ready" || snapshot.product != product::k_program_name) {
    return std::nullopt;
  }
  return snapshot;
}

Result<std::optional<AppStatusSnapshot>> probe_app_status(std::uint16_t port) {
  constexpr std::string_view k_invalid = "invalid /status response";
  const auto body = LUMETRA_TRY(
      get_body(port, "/status", k_app_status_probe_timeout, k_status_body_max, k_invalid));
  if (!body) {
    return std::nullopt;
  }
  AppStatusSnapshot snapshot =
      LUMETRA_TRY(with_context(AppStatusSnapshot::deserialize(*body), std::string(k_invalid)));
  if (snapshot.product != product::k_program_name) {
    return std::nullopt;
  }
  return snapshot;
}

Status wait_for_health(std::uint16_t port, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (LUMETRA_TRY(probe_health(port))) {
      return {};
    }
    std::this_thread::sleep_for(k_health_poll);
  }
  return fail(fmt::format("{} did not become healthy on port {} within {} seconds",
                          product::k_display_name, port, timeout.count()));
}

bool wait_for_exit(const platform::ProcessHandle& process, std::chrono::milliseconds timeout) {
  // The handle tells of the end at once; no polling is needed.
  return process.wait_for_end(timeout) || process.wait_for_end(k_exit_grace);
}

bool wait_for_no_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto health = probe_health(port);
  while (health && *health && Clock::now() < deadline) {
    std::this_thread::sleep_for(k_quiet_poll);
    health = probe_health(port);
  }
  return !(health && *health);
}

} // namespace lumetra::service
