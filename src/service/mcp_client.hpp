#pragma once
// The client through which the program calls the runtime's MCP tools on 127.0.0.1.
//
// JSON-RPC 2.0 over HTTP POST to "http://127.0.0.1:<port>/mcp" (the Streamable HTTP
// transport): the first call opens the session with the `initialize` handshake and the
// `notifications/initialized` notification, keeping the session id the server returns;
// every call then sends one `tools/call`. Answers may be plain JSON or server-sent events.
// An event stream is read as it arrives and left as soon as the response to the request has
// come. When the server answers a tool call with 404 while a session id is held (the session is
// gone, for example after a runtime restart), the client opens a new session once and sends
// the call again. A client that holds a session ends it with DELETE when it goes.
//
// The client is blocking and keeps no lock: a caller that shares it between threads wraps
// it in a mutex. Each HTTP exchange is bounded by the client's timeout.

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace lumetra::net {
struct HttpRequest;
} // namespace lumetra::net

namespace lumetra::service {

// The typed failure of McpClient::call, found again in an error chain with
// `error.find<McpCallError>()`. The error that carries it shows `display()` and nothing else.
struct McpCallError {
  // The request could not be sent or the connection failed (not by the time limit).
  struct Unreachable {
    std::string message;
    bool operator==(const Unreachable&) const = default;
  };
  // The request's time limit ran out.
  struct Timeout {
    std::string message;
    bool operator==(const Timeout&) const = default;
  };
  // The server answered the tool call with a JSON-RPC error (or a tool result flagged as an
  // error whose text is not JSON).
  struct Tool {
    std::int64_t code = 0;
    std::string message;
    std::optional<std::string> detail; // not shown
    bool operator==(const Tool&) const = default;
  };
  std::variant<Unreachable, Timeout, Tool> value;
  bool operator==(const McpCallError&) const = default;

  // "<message>" for Unreachable and Timeout, "MCP error <code>: <message>" for Tool.
  [[nodiscard]] std::string display() const;
  // The variant and its fields: `Tool { code: -32602, message: "bad", detail: "why" }`.
  [[nodiscard]] std::string debug() const;
  // The error value that carries this cause.
  [[nodiscard]] Error to_error() const;
};

// Carried by the error of an answer that arrived but cannot be read (not JSON, nested too
// deeply, no response to the request, tool text that is not JSON), found again with
// `error.find<InvalidAnswer>()`: the runtime is there and answers badly, it is not down.
struct InvalidAnswer {
  bool operator==(const InvalidAnswer&) const = default;
};

// Largest answer body the client reads; a longer one fails the call.
inline constexpr std::uint64_t k_mcp_answer_max_bytes = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds k_mcp_default_timeout{60000};
// The time limit of the DELETE that ends a session (or the client's timeout, when shorter).
inline constexpr std::chrono::milliseconds k_mcp_session_end_timeout{1000};
inline constexpr std::string_view k_mcp_protocol_version = "2024-11-05";

class McpClient {
public:
  // One HTTP exchange: the answer's JSON value (mcp_answer::answer_value), the session id to
  // keep (the answer's, else the one held) and the HTTP status. A 404 to a request that
  // carried a session id means the session is gone; its body is not read.
  // NOLINTNEXTLINE(bugprone-exception-escape): its members move without throwing.
  struct Answer {
    nlohmann::json value;
    std::optional<std::string> session_id;
    int status = 0;
    bool session_gone = false;
  };

  // A client of the runtime on `port` with a 60-second timeout. Makes no request.
  explicit McpClient(std::uint16_t port) : McpClient(port, k_mcp_default_timeout) {}
  McpClient(std::uint16_t port, std::chrono::milliseconds timeout)
      : m_timeout(timeout), m_port(port) {}
  [[nodiscard]] static McpClient with_timeout(std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
    return McpClient(port, timeout);
  }
  // A moved-from client holds no session; only one of the two ends it.
  McpClient(McpClient&& other) noexcept;
  McpClient& operator=(McpClient&& other) noexcept;
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  // Ends the session it holds.
  ~McpClient();

  // Sends DELETE for the session held, if any, and forgets it; the next call opens a new one.
  // Whatever the server answers, or not, is ignored.
  void end_session() noexcept;

  // Opens the session when needed, then calls `tool` with `arguments` (sent as given) and
  // returns the tool's value. Errors: McpCallError (Unreachable, Timeout, Tool) as the error
  // itself; "MCP initialize failed: {}", "failed to read MCP response body", "Invalid JSON
  // from MCP server: {}", "MCP server sent no response to request {}", the failures of
  // mcp_answer::answer_value and "MCP tool result content was not valid JSON". A failed
  // handshake is tried again by the next call.
  [[nodiscard]] Result<nlohmann::json> call(std::string_view tool, const nlohmann::json& arguments);

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return m_timeout; }
  [[nodiscard]] const std::optional<std::string>& session_id() const { return m_session_id; }
  [[nodiscard]] bool initialized() const { return m_initialized; }
  [[nodiscard]] std::uint64_t next_id() const { return m_next_id; }

private:
  [[nodiscard]] net::HttpRequest http_request(std::chrono::milliseconds timeout) const;
  // POSTs `request` (written compactly) with the session id held, if any.
  [[nodiscard]] Result<Answer> post(const nlohmann::json& request) const;
  [[nodiscard]] Status initialize();
  [[nodiscard]] Result<Answer> post_tool_call(std::string_view tool,
                                              const nlohmann::json& arguments);
  [[nodiscard]] std::uint64_t take_id() { return m_next_id++; }

  std::optional<std::string> m_session_id;
  std::chrono::milliseconds m_timeout;
  std::uint64_t m_next_id = 1;
  std::uint16_t m_port;
  bool m_initialized = false;
};

// "60s" for whole seconds, else "1500ms": the time limit as the timeout message shows it.
[[nodiscard]] std::string format_timeout(std::chrono::milliseconds timeout);

} // namespace lumetra::service
