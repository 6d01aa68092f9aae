#pragma once
// An MCP server for tests: HTTP on 127.0.0.1, on a free port and its own threads, answering
// POST /mcp the way the runtime does (JSON-RPC 2.0, Streamable HTTP): `initialize` opens a
// session whose id comes back in `Mcp-Session-Id`, notifications get 202, and `tools/call`
// is answered by a handler with the tool's value as the text of the first content item.
// Requests that name no known session get 404, as after a server restart. DELETE /mcp ends
// the session it names (200, else 404); GET /healthz reports ready with this launcher's
// version and GET /status a plain status, so that `status` takes the server for a running
// runtime.
//
// Tests can queue raw replies that take the place of the next answers (any status, body,
// content type or delay), answer in event-stream framing, and read back every request. The
// server stops when the object dies; replies still waiting are cut short.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::test {

struct FakeMcpRequest {
  std::string verb;                           // the HTTP method: "POST" or "DELETE"
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  nlohmann::json json; // discarded when the body is not JSON

  [[nodiscard]] std::string method() const;
  [[nodiscard]] std::optional<std::string> header(const std::string& lower_name) const;
};

// One answer given as it is, in place of the normal one.
struct FakeMcpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::optional<std::string> session_id; // sent as Mcp-Session-Id
  // After the body, the answer stays open and sends a comment line every 50 ms until the
  // client goes or the server stops, as an event stream may.
  bool keep_open = false;
};

// What a tool call gives: the tool's value, or a JSON-RPC error object.
struct FakeToolOutcome {
  std::optional<nlohmann::json> value;
  std::optional<nlohmann::json> error;
};
using FakeToolHandler =
    std::function<FakeToolOutcome(const std::string& tool, const nlohmann::json& arguments)>;

class FakeMcpServer {
public:
  // Starts with a handler that answers every tool with its arguments. Throws
  // std::runtime_error when the server cannot start.
  FakeMcpServer();
  FakeMcpServer(const FakeMcpServer&) = delete;
  FakeMcpServer& operator=(const FakeMcpServer&) = delete;
  ~FakeMcpServer();

  [[nodiscard]] std::uint16_t port() const;

  void set_tool_handler(FakeToolHandler handler);
  // Queues a reply for the next request that arrives (replies are used in order).
  void push_reply(FakeMcpReply reply);
  // Answers every tools/call of a known session with `reply` in place of the handler's
  // answer (none: the handler again).
  void set_tool_reply(std::optional<FakeMcpReply> reply);
  // Frames answers as server-sent events, a notification event before each response.
  void set_event_stream(bool on);
  // Forgets every session, as a restarted server would.
  void forget_sessions();

  [[nodiscard]] std::vector<FakeMcpRequest> requests() const;
  // The requests whose JSON-RPC method is `method`.
  [[nodiscard]] std::vector<FakeMcpRequest> requests_of(const std::string& method) const;

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The runtime's repository tools over an in-memory registry, for FakeMcpServer:
// `lumetra_manage_repos` (list, register, unregister, archive, restore) and
// `lumetra_indexer_control` (trigger, status). Unknown repositories and actions are answered
// with an "error" member inside the value, as the runtime does.
class FakeRepoRegistry {
public:
  [[nodiscard]] FakeToolOutcome handle(const std::string& tool, const nlohmann::json& arguments);
  // Adds a repository as the runtime's list shows it.
  void add(const std::string& repo_id, const std::string& root, std::uint64_t chunks = 0);
  [[nodiscard]] const nlohmann::json& repos() const { return m_repos; }
  [[nodiscard]] const std::vector<std::string>& triggered() const { return m_triggered; }

private:
  [[nodiscard]] nlohmann::json* find(const std::string& repo_id);
  nlohmann::json m_repos = nlohmann::json::array();
  std::vector<std::string> m_triggered;
};

} // namespace lumetra::test
