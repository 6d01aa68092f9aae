#pragma once
// The client through which the program calls the runtime's MCP tools on 127.0.0.1.

#include <chrono>
#include <cstdint>

namespace lumetra::service {

class McpClient {
public:
  // A client of the runtime on `port` with a 60-second timeout. Makes no request.
  explicit McpClient(std::uint16_t port) : m_port(port) {}

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] std::chrono::seconds timeout() const { return m_timeout; }

private:
  std::uint16_t m_port;
  std::chrono::seconds m_timeout{60};
};

} // namespace lumetra::service
