#pragma once
// `dashboard serve` of the built program on a free port of 127.0.0.1, for tests that ask its
// HTTP API as the page would, with a client to ask it through.

#include "support/process.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdint>

namespace lumetra::test {

class ServedDashboard {
public:
  // Starts it with `options`' environment and folder (its arguments are replaced); each
  // answer may take up to `read_timeout`.
  explicit ServedDashboard(RunOptions options,
                           std::chrono::seconds read_timeout = std::chrono::seconds(10));

  // True once it answers identity, false when it still does not after `timeout`.
  [[nodiscard]] bool wait_until_ready(std::chrono::seconds timeout = std::chrono::seconds(20));

  [[nodiscard]] httplib::Client& client() { return m_client; }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
  static RunOptions serving(RunOptions options, std::uint16_t port);

  std::uint16_t m_port;
  BackgroundProcess m_process;
  httplib::Client m_client;
};

} // namespace lumetra::test
