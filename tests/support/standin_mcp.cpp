/*
 * Turns one parsed JSON-RPC message at a time into an HTTP status, an optional body and an
 * optional new session id. handle() checks the session and the form of the message, then passes a
 * tool call to call_tool(), which counts it, applies a failure the faults ask for or runs the
 * tool, and wraps the outcome as a result or an error. The tools work on one repository list,
 * which app_status() reads too. The three public methods hold the same mutex throughout; the
 * private ones take no lock and rely on their caller's.
 */
#include "support/standin_mcp.hpp"

#include <random>
#include <variant>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

using nlohmann::json;

constexpr std::string_view k_manage_repos = "lumetra_manage_repos";
constexpr std::string_view k_indexer_control = "lumetra_indexer_control";

json rpc_error(const json& id, std::int64_t code, const std::string& message,
               const std::optional<std::string>& detail = std::nullopt) {
  json error = {{"code", code}, {"message", message}};
  if (detail) {
    error["data"] = {{"message", *detail}};
  }
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
}

json rpc_result(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Sixteen random bytes, each written as two hex digits (10 becomes "0a"), make an id of 32
// characters.
std::string new_session_id() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += fmt::format("{:02x}", byte(device));
  }
  return id;
}

// A missing key, a value that is not a string and an `object` that is no object all give the empty
// string, so callers need no type checks of their own.
std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json tool_list() {
  auto tool = [](std::string_view name, std::string_view description) {
    return json{
        {"name", name},
        {"description", description},
        {"inputSchema", {{"type", "object"}, {"properties", {{"action", {{"type", "string"}}}}}}}};
  };
  return {{"tools", json::array({tool(k_manage_repos, "Manage indexed repositories"),
                                 tool(k_indexer_control, "Control and report indexing")})}};
}

} // namespace

StandinMcp::StandinMcp(json faults, std::string product, std::string version)
    : m_faults(std::move(faults)), m_product(std::move(product)), m_version(std::move(version)) {
  // The list starts as a copy, so registering and removing repositories leaves the fault document
  // as it was. Anything but an array is passed over and the list starts empty.
  if (const auto it = m_faults.find("repos"); it != m_faults.end() && it->is_array()) {
    m_repos = *it;
  }
}

McpAnswer StandinMcp::handle(const json& message, const std::optional<std::string>& session) {
  const std::lock_guard lock(m_mutex);
  // Checked before the message itself, so an ended session gets 404 even for a malformed message.
  // A call without a session id skips the check, which the standard streams need.
  if (session && !m_sessions.contains(*session)) {
    return {404,
            rpc_error(message.is_object() ? message.value("id", json()) : json(), -32001,
                      "Session not found"),
            std::nullopt};
  }
  // A batch, which is a JSON array, ends here as well.
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    return {400, rpc_error(nullptr, -32600, "Invalid Request"), std::nullopt};
  }
  const std::string method = message["method"];
  // The missing id alone decides: a `tools/call` without one is accepted with 202 but neither run
  // nor counted.
  if (!message.contains("id")) {
    return {202, std::nullopt, std::nullopt}; // notifications, `initialized` among them
  }
  const json& id = message["id"];
  const json params = message.value("params", json::object());
  if (method == "initialize") {
    return initialize(id, params);
  }
  if (method == "ping") {
    return {200, rpc_result(id, json::object()), std::nullopt};
  }
  if (method == "tools/list") {
    return {200, rpc_result(id, tool_list()), std::nullopt};
  }
  if (method == "tools/call") {
    return {200, call_tool(id, params), std::nullopt};
  }
  return {200, rpc_error(id, -32601, fmt::format("Method not found: {}", method)), std::nullopt};
}

// Adds a session with each call and drops none, so earlier ids stay valid until end_session()
// removes them.
McpAnswer StandinMcp::initialize(const json& id, const json& params) {
  std::string session = new_session_id();
  m_sessions.insert(session);
  const std::string protocol = params.is_object() ? text_member(params, "protocolVersion") : "";
  json result = {{"protocolVersion", protocol.empty() ? "2024-11-05" : protocol},
                 {"capabilities", {{"tools", json::object()}}},
                 {"serverInfo", {{"name", m_product}, {"version", m_version}}}};
  return {200, rpc_result(id, std::move(result)), std::move(session)};
}

json StandinMcp::call_tool(const json& id, const json& params) {
  const std::string tool = params.is_object() ? text_member(params, "name") : "";
  // Arguments that are no object reach the tools as they are: they yield an empty action, which
  // both tools refuse as unknown.
  const json args = params.is_object() ? params.value("arguments", json::object()) : json::object();
  const std::string action = args.is_object() ? text_member(args, "action") : "";
  if (tool != k_manage_repos && tool != k_indexer_control) {
    return rpc_error(id, -32602, fmt::format("Unknown tool: {}", tool));
  }
  // Counted before the tool runs, so failed calls count too and a first `status` call already
  // finds itself in `tool_usage` with 1 call.
  ++m_tool_calls[tool];
  // The id need not be registered, so `top_repos` can name a repository that is unknown or
  // removed.
  if (const std::string repo = args.is_object() ? text_member(args, "repo_id") : "";
      !repo.empty()) {
    ++m_repo_calls[repo];
  }
  // An injected failure takes the place of the tool: a `register` that is told to fail leaves the
  // list unchanged.
  ToolResult result = injected_failure(tool, action).has_value()
                          ? ToolResult(*injected_failure(tool, action))
                      : tool == k_manage_repos ? manage_repos(action, args)
                                               : indexer_control(action, args);
  if (const auto* failure = std::get_if<ToolFailure>(&result)) {
    return rpc_error(id, failure->code, failure->message, failure->detail);
  }
  const json content = {{"type", "text"}, {"text", std::get<json>(result).dump()}};
  return rpc_result(id, {{"content", json::array({content})}, {"isError", false}});
}

std::optional<StandinMcp::ToolFailure>
StandinMcp::injected_failure(const std::string& tool, const std::string& action) const {
  const auto it = m_faults.find("tool_errors");
  if (it == m_faults.end() || !it->is_array()) {
    return std::nullopt;
  }
  // The first entry whose tool and action both match wins. An entry without an action matches a
  // call without one, not every action of its tool.
  for (const json& entry : *it) {
    if (text_member(entry, "tool") == tool && text_member(entry, "action") == action) {
      std::optional<std::string> detail;
      if (entry.contains("detail") && entry["detail"].is_string()) {
        detail = entry["detail"].get<std::string>();
      }
      return ToolFailure{entry.value("code", std::int64_t{-32000}), text_member(entry, "message"),
                         detail};
    }
  }
  return std::nullopt;
}

// The pointer leads into m_repos and is good until a row is added or erased.
json* StandinMcp::find_repo(const json& args) {
  const std::string id = text_member(args, "repo_id");
  for (json& repo : m_repos) {
    if (text_member(repo, "repo_id") == id) {
      return &repo;
    }
  }
  return nullptr;
}

StandinMcp::ToolResult StandinMcp::manage_repos(const std::string& action, const json& args) {
  const std::string id = text_member(args, "repo_id");
  if (action == "list") {
    return json{{"repos", m_repos}};
  }
  if (action == "register") {
    const std::string root = text_member(args, "root");
    if (id.empty() || root.empty()) {
      return ToolFailure{-32602, "Missing argument(s): repo_id, root", std::nullopt};
    }
    // Registering an id twice is a result and not an error, and the stored row stays as it was.
    if (find_repo(args) != nullptr) {
      return json{{"repo_id", id}, {"result", "already_registered"}, {"root", root}};
    }
    m_repos.push_back({{"repo_id", id},
                       {"root", root},
                       {"lifecycle", "active"},
                       {"status", "ready"},
                       {"chunk_count", 0},
                       {"indexed_files", 0}});
    return json{{"repo_id", id}, {"result", "registered"}, {"root", root}};
  }
  // Past this point the action is one of three that need an existing row. Unknown actions are
  // refused first, whatever the id.
  if (action != "unregister" && action != "archive" && action != "restore") {
    return ToolFailure{-32602, fmt::format("Unknown action: {}", action), std::nullopt};
  }
  if (action == "unregister" && args.contains("wait_ms") &&
      m_faults.value("reject_wait_ms", false)) {
    return ToolFailure{-32602, "Unsupported argument(s): wait_ms", std::nullopt};
  }
  json* repo = find_repo(args);
  if (repo == nullptr) {
    return ToolFailure{-32602, fmt::format("Unknown repo_id: {}", id), std::nullopt};
  }
  if (action == "archive" || action == "restore") {
    (*repo)["lifecycle"] = action == "archive" ? "archived" : "active";
    return json{{"repo_id", id}, {"result", action == "archive" ? "archived" : "restored"}};
  }
  // The row can still be found afterwards, so a new `register` of the id answers
  // `already_registered`.
  if (m_faults.value("removal_continues", false)) {
    (*repo)["status"] = "removing";
    return json{{"repo_id", id}, {"result", "removing"}};
  }
  // The rows lie in one contiguous array, so the distance from the first one is the index: a
  // pointer to the third row gives 2.
  m_repos.erase(m_repos.begin() + (repo - &m_repos[0]));
  return json{{"repo_id", id}, {"result", "removed"}};
}

// Fills in defaults, so a row from the faults that has little more than a `repo_id` still gives a
// complete answer. The phases read complete even while indexing; `indexer_alive`,
// `percent_complete` and the status show it.
json StandinMcp::status_row(const json& repo) const {
  const auto chunks = repo.value("chunk_count", std::uint64_t{0});
  const bool indexing = text_member(repo, "status") == "indexing";
  const json phase_done = {{"status", "complete"}, {"pct", 100}};
  return {
      {"repo_id", text_member(repo, "repo_id")},
      {"lifecycle", repo.value("lifecycle", std::string("active"))},
      {"indexer_alive", indexing},
      {"percent_complete", indexing ? 0 : 100},
      {"indexed_files", repo.value("indexed_files", std::uint64_t{0})},
      {"chunk_count", chunks},
      {"repo_status",
       {{"status", repo.value("status", std::string("ready"))},
        {"embedding_eligible_chunk_count", chunks},
        {"embedded_eligible_chunk_count", chunks},
        {"phases",
         {{"quick_pass", phase_done}, {"deep_dive_1", phase_done}, {"deep_dive_2", phase_done}}}}}};
}

StandinMcp::ToolResult StandinMcp::indexer_control(const std::string& action, const json& args) {
  if (action == "health") {
    return json{
        {"status", "ready"}, {"repo_count", m_repos.size()}, {"runtime_version", m_version}};
  }
  if (action == "status") {
    json rows = json::array();
    for (const json& repo : m_repos) {
      rows.push_back(status_row(repo));
    }
    // Both usage lists follow the key order of their maps, by name and not by number of calls.
    json tools = json::array();
    for (const auto& [tool, calls] : m_tool_calls) {
      tools.push_back({{"tool", tool}, {"calls", calls}});
    }
    json top = json::array();
    for (const auto& [repo, calls] : m_repo_calls) {
      top.push_back({{"repo_id", repo}, {"calls", calls}});
    }
    return json{{"ets_memory_mb", 12.5},
                {"edge_count", 1234},
                {"repos", rows},
                {"tool_usage", tools},
                {"top_repos", top}};
  }
  if (action != "trigger") {
    return ToolFailure{-32602, fmt::format("Unknown action: {}", action), std::nullopt};
  }
  // A trigger marks the row as indexing and nothing here completes it: later `status` answers show
  // 0 percent until `unregister` takes the row or its status away.
  json* repo = find_repo(args);
  if (repo == nullptr) {
    return ToolFailure{-32602, fmt::format("Unknown repo_id: {}", text_member(args, "repo_id")),
                       std::nullopt};
  }
  (*repo)["status"] = "indexing";
  const std::string mode = text_member(args, "mode");
  return json{{"mode", mode.empty() ? "full" : mode},
              {"repo_id", text_member(args, "repo_id")},
              {"result", "triggered"}};
}

bool StandinMcp::end_session(const std::string& session) {
  const std::lock_guard lock(m_mutex);
  return m_sessions.erase(session) > 0;
}

// Reports `ready` whatever the rows say and counts archived repositories in the summary. It is not
// const because it locks m_mutex, which is not mutable.
json StandinMcp::app_status(std::uint64_t uptime_ms) {
  const std::lock_guard lock(m_mutex);
  json rows = json::array();
  for (const json& repo : m_repos) {
    rows.push_back({{"repo_id", text_member(repo, "repo_id")},
                    {"chunk_count", repo.value("chunk_count", std::uint64_t{0})},
                    {"lifecycle", repo.value("lifecycle", std::string("active"))}});
  }
  return {{"schema_version", 1},
          {"product", m_product},
          {"runtime_version", m_version},
          {"status", "ready"},
          {"summary", fmt::format("{} repositories indexed", m_repos.size())},
          {"uptime_ms", uptime_ms},
          {"details", {{"repos", rows}}}};
}

} // namespace lumetra::test
