/*
 * Runs the dashboard server as a background process and polls it over HTTP until it answers.
 */
#include "support/served_dashboard.hpp"

#include "support/eventually.hpp"
#include "support/standin_runtime.hpp"

#include <string>
#include <utility>

namespace lumetra::test {

// The port is picked first because both the process arguments and the client use it, so m_port
// must stay declared before them.
ServedDashboard::ServedDashboard(RunOptions options, std::chrono::seconds read_timeout)
    : m_port(free_port()), m_process(lumetra_binary(), serving(std::move(options), m_port)),
      m_client("127.0.0.1", m_port) {
  m_client.set_connection_timeout(std::chrono::seconds(1));
  m_client.set_read_timeout(read_timeout);
}

RunOptions ServedDashboard::serving(RunOptions options, std::uint16_t port) {
  options.args = {"dashboard", "serve", "--port", std::to_string(port)};
  return options;
}

bool ServedDashboard::wait_until_ready(std::chrono::seconds timeout) {
  // An answer with an error status counts too; only a failed request is retried.
  return eventually([&] { return m_client.Get("/api/dashboard/identity") != nullptr; }, timeout);
}

} // namespace lumetra::test
