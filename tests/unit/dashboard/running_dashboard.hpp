#pragma once
// A dashboard server on 127.0.0.1 at a port the system picks, run on a thread of the test and
// stopped when the fixture dies; requests are written byte for byte.

#include "dashboard/router.hpp"
#include "dashboard/server.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::dashboard::testing {

// The route table with every handler but the identity's replaced by one that answers 200
// {"handled": path, "id": id}:
// for tests of routing and guards that must not run the real operations (which would start
// services, open dialogs or change editor files).
inline std::span<const Route> recording_routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> rows(route_table().begin(), route_table().end());
    for (Route& row : rows) {
      if (row.handler == &identity) {
        continue;
      }
      row.handler = [](const AppState&, const Request& request) {
        return json_answer(nlohmann::json{{"handled", request.path}, {"id", request.id}});
      };
    }
    return rows;
  }();
  return routes;
}

class RunningDashboard {
public:
  // A state for `runtime_port` (nothing need listen there) and `install_dir`, with the
  // desktop program's `page_key` when one is given.
  RunningDashboard(const std::filesystem::path& install_dir, std::uint16_t runtime_port,
                   std::chrono::milliseconds mcp_timeout = std::chrono::seconds(5),
                   std::span<const Route> routes = route_table(), ServerLimits limits = {},
                   std::string page_key = {}) {
    auto bound = Server::bind(0, limits);
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().display());
    m_server = std::move(*bound);
    AppState state = AppState::make(install_dir, 4242, m_server->port(), runtime_port, mcp_timeout);
    state.page_key = std::move(page_key);
    m_router = std::make_unique<Router>(std::move(state), routes);
    m_thread = std::thread([this] {
      m_status = m_server->serve(*m_router, [this](std::string_view line) {
        const std::lock_guard lock(m_log_mutex);
        m_logged.emplace_back(line);
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  RunningDashboard(const RunningDashboard&) = delete;
  RunningDashboard& operator=(const RunningDashboard&) = delete;
  ~RunningDashboard() {
    m_server->stop();
    m_thread.join();
    EXPECT_TRUE(m_status.has_value());
  }

  [[nodiscard]] std::uint16_t port() const { return m_server->port(); }
  [[nodiscard]] std::string host() const { return fmt::format("127.0.0.1:{}", port()); }

  // `method target` with the given header lines (each "Name: value"), "Connection: close" and,
  // for a body, its Content-Length.
  [[nodiscard]] test::RawAnswer send(std::string_view method, std::string_view target,
                                     const std::vector<std::string>& header_lines,
                                     std::string_view body = {}) const {
    std::string request = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const std::string& line : header_lines) {
      request += line + "\r\n";
    }
    if (!body.empty()) {
      request += fmt::format("Content-Length: {}\r\n", body.size());
    }
    request += "Connection: close\r\n\r\n";
    request += body;
    return test::raw_exchange(port(), request);
  }
  // With the dashboard's own Host header.
  [[nodiscard]] test::RawAnswer get(std::string_view target) const {
    return send("GET", target, {"Host: " + host()});
  }

  // The lines the server logged so far.
  [[nodiscard]] std::vector<std::string> logged() const {
    const std::lock_guard lock(m_log_mutex);
    return m_logged;
  }

private:
  std::unique_ptr<Server> m_server;
  std::unique_ptr<Router> m_router;
  std::thread m_thread;
  Status m_status;
  mutable std::mutex m_log_mutex;
  std::vector<std::string> m_logged;
};

} // namespace lumetra::dashboard::testing
