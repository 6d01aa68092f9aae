#pragma once
// The MCP side of the stand-in runtime (standin_runtime_main.cpp): JSON-RPC 2.0 messages in,
// answers out, over HTTP or standard streams alike, with an in-memory repository list.
//
// Methods: `initialize` (opens a session: a new id for the Mcp-Session-Id header),
// `notifications/initialized` and other notifications (no answer), `ping`, `tools/list`,
// `tools/call`. Tools, each answering its JSON result as text in `content[0].text`:
//   lumetra_manage_repos     actions list, register, unregister, archive, restore
//   lumetra_indexer_control  actions status, health, trigger
// An unknown repository id is the JSON-RPC error -32602 "Unknown repo_id: <id>".
//
// Fault keys read from the fault document (see standin_runtime.hpp): "repos" (the starting
// list), "reject_wait_ms" (unregister refuses `wait_ms` with "Unsupported argument(s):
// wait_ms"), "removal_continues" (unregister answers {"result": "removing"} and keeps the row
// as removing), "tool_errors" (a list of {"tool", "action", "code", "message", "detail"}:
// the matching call fails with that JSON-RPC error).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace lumetra::test {

struct McpAnswer {
  int status = 200;                   // HTTP status (202 for a notification)
  std::optional<nlohmann::json> body; // none for a notification
  std::optional<std::string> session; // a new session id to announce
};

class StandinMcp {
public:
  StandinMcp(nlohmann::json faults, std::string product, std::string version);

  // One message. `session` is the Mcp-Session-Id the request carried over HTTP (none over
  // standard streams, or when absent); an id that no `initialize` gave out is answered 404.
  [[nodiscard]] McpAnswer handle(const nlohmann::json& message,
                                 const std::optional<std::string>& session);

  // Forgets a session; false when no `initialize` gave out that id.
  [[nodiscard]] bool end_session(const std::string& session);

  // The `/status` document and the repository count, as the HTTP side serves them.
  [[nodiscard]] nlohmann::json app_status(std::uint64_t uptime_ms);

private:
  struct ToolFailure {
    std::int64_t code;
    std::string message;
    std::optional<std::string> detail;
  };
  using ToolResult = std::variant<nlohmann::json, ToolFailure>;

  [[nodiscard]] McpAnswer initialize(const nlohmann::json& id, const nlohmann::json& params);
  [[nodiscard]] nlohmann::json call_tool(const nlohmann::json& id, const nlohmann::json& params);
  [[nodiscard]] ToolResult manage_repos(const std::string& action, const nlohmann::json& args);
  [[nodiscard]] ToolResult indexer_control(const std::string& action, const nlohmann::json& args);
  [[nodiscard]] std::optional<ToolFailure> injected_failure(const std::string& tool,
                                                            const std::string& action) const;
  [[nodiscard]] nlohmann::json* find_repo(const nlohmann::json& args);
  [[nodiscard]] nlohmann::json status_row(const nlohmann::json& repo) const;

  std::mutex m_mutex;
  nlohmann::json m_faults;
  std::string m_product;
  std::string m_version;
  nlohmann::json m_repos = nlohmann::json::array();
  std::set<std::string> m_sessions;
  std::map<std::string, std::uint64_t> m_tool_calls;
  std::map<std::string, std::uint64_t> m_repo_calls;
};

} // namespace lumetra::test
