#include "support/fake_mcp_server.hpp"

#include "common/product.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace lumetra::test {
namespace {

using nlohmann::json;

// Changes only A to Z, whatever the locale: "Mcp-Session-Id" becomes "mcp-session-id", the
// spelling used for lookups.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

json rpc_error(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// An error wins over a value. A value travels as text inside the result, so {"ok":true} arrives as
// a string that the client has to parse a second time; with neither set the text is "{}".
json tool_answer(const json& id, const FakeToolOutcome& outcome) {
  if (outcome.error) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", *outcome.error}};
  }
  const json value = outcome.value.value_or(json::object());
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"result", {{"content", json::array({{{"type", "text"}, {"text", value.dump()}}})}}}};
}

} // namespace

// Empty when the body is not an object or has no string under "method", so callers need no check
// of their own.
std::string FakeMcpRequest::method() const {
  if (json.is_object() && json.contains("method") && json["method"].is_string()) {
    return json["method"].get<std::string>();
  }
  return {};
}

// The name is compared as given: record() stores names in lower case, so "Mcp-Session-Id" would
// find nothing.
std::optional<std::string> FakeMcpRequest::header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Lives behind a pointer, so its address stays fixed for the route callbacks and the thread that
// refer to it.
struct FakeMcpServer::State {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  // Guards the fields below it. It is not recursive, so pause(), record() and send() must be
  // called without it held.
  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  FakeToolHandler handler;
  // Used up from the front, one for each POST, whatever that request asks.
  std::deque<FakeMcpReply> replies;
  // Stays in force for every tools/call that reaches it until it is replaced or cleared, unlike
  // the queued replies.
  std::optional<FakeMcpReply> tool_reply;
  bool event_stream = false;
  std::set<std::string> sessions;
  // Not reset by forget_sessions(), so a forgotten id is not handed out again.
  int sessions_made = 0;
  std::vector<FakeMcpRequest> log;

  // Waits for `duration`; false when the server stops first.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate is also checked before the wait, so a stop that came earlier ends the pause at
    // once, and a spurious wakeup does not shorten it.
    return !stopping_changed.wait_for(lock, duration, [this] { return stopping; });
  }

  FakeMcpRequest record(const httplib::Request& request) {
    FakeMcpRequest entry;
    entry.verb = request.method;
    for (const auto& [name, value] : request.headers) {
      entry.headers.emplace(ascii_lower(name), value);
    }
    entry.body = request.body;
    // With exceptions off, a broken or empty body gives a discarded value, which handle() answers
    // with a parse error.
    entry.json = json::parse(request.body, nullptr, false);
    const std::scoped_lock lock(mutex);
    log.push_back(entry);
    return entry;
  }

  std::optional<FakeMcpReply> next_reply() {
    const std::scoped_lock lock(mutex);
    if (replies.empty()) {
      return std::nullopt;
    }
    FakeMcpReply reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }

  void send(httplib::Response& response, const FakeMcpReply& reply) {
    // A stop cuts the delay short, so destruction does not have to sit out a long one.
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      response.status = 503;
      return;
    }
    response.status = reply.status;
    if (reply.session_id) {
      response.set_header("Mcp-Session-Id", *reply.session_id);
    }
    if (!reply.keep_open) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after this function has returned, so it owns a copy of the body and does
    // not refer to the reply.
    response.set_chunked_content_provider(
        reply.content_type, [this, body = reply.body](std::size_t, httplib::DataSink& sink) {
          if (!sink.write(body.data(), body.size())) {
            return false;
          }
          // Comment lines every 50 ms keep the stream open; a failed write shows that the client
          // has left, and a stop ends the loop.
          while (pause(std::chrono::milliseconds(50))) {
            if (!sink.write(": ping\n\n", 8)) {
              return false; // the client has gone
            }
          }
          return false;
        });
  }

  void send_json(httplib::Response& response, int status, const json& answer) {
    FakeMcpReply reply{.status = status, .body = answer.dump()};
    bool framed = false;
    {
      // The flag is copied in a scope of its own because send() may pause on this same mutex.
      const std::scoped_lock lock(mutex);
      framed = event_stream;
    }
    if (framed && status == 200) {
      const json note = {{"jsonrpc", "2.0"},
                         {"method", "notifications/message"},
                         {"params", {{"level", "info"}, {"data", "working"}}}};
      // A comment and a notification come before the answer, so the client has to read past both
      // to find its result. Other statuses than 200 stay plain JSON.
      reply.body = fmt::format(": keep-alive\n\nevent: message\ndata: {}\n\nevent: "
                               "message\ndata: {}\n\n",
                               note.dump(), answer.dump());
      reply.content_type = "text/event-stream";
    }
    send(response, reply);
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    const FakeMcpRequest entry = record(request);
    // A queued reply goes ahead of all protocol checks. If it answers an initialize, no session is
    // registered, not even one whose id the reply carries.
    if (auto reply = next_reply()) {
      send(response, *reply);
      return;
    }
    // An array, and so a JSON-RPC batch, is refused here as well.
    if (entry.json.is_discarded() || !entry.json.is_object()) {
      send_json(response, 400, rpc_error(nullptr, -32700, "Parse error"));
      return;
    }
    const json id = entry.json.value("id", json());
    const std::string method = entry.method();
    if (method == "initialize") {
      initialize(response, id);
      return;
    }
    // Checked after initialize, which has no session yet, and before notifications, which need one
    // too.
    if (!known_session(entry)) {
      send_json(response, 404, rpc_error(nullptr, -32001, "Session not found"));
      return;
    }
    // Without an id no JSON-RPC answer is due, only the status.
    if (!entry.json.contains("id")) {
      response.status = 202; // a notification
      return;
    }
    if (method != "tools/call") {
      send_json(response, 200, rpc_error(id, -32601, "Method not found"));
      return;
    }
    // Copied out under the lock, since a reply with a delay or an open stream must not hold up
    // other requests.
    std::optional<FakeMcpReply> fixed;
    {
      const std::scoped_lock lock(mutex);
      fixed = tool_reply;
    }
    if (fixed) {
      send(response, *fixed);
      return;
    }
    call_tool(response, id, entry.json.value("params", json::object()));
  }

  // Each call makes a new session, "session-1" first, even for a client that already has one.
  void initialize(httplib::Response& response, const json& id) {
    std::string session;
    {
      const std::scoped_lock lock(mutex);
      session = fmt::format("session-{}", ++sessions_made);
      sessions.insert(session);
    }
    response.set_header("Mcp-Session-Id", session);
    send_json(response, 200,
              json{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"result",
                    {{"protocolVersion", "2024-11-05"},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "fake-runtime"}, {"version", "0"}}}}}});
  }

  bool known_session(const FakeMcpRequest& entry) {
    const auto session = entry.header("mcp-session-id");
    const std::scoped_lock lock(mutex);
    return session && sessions.contains(*session);
  }

  // The handler runs on a copy without the mutex, so it may call the server's own methods without
  // a deadlock. Requests can overlap, so a handler must guard what it shares.
  void call_tool(httplib::Response& response, const json& id, const json& params) {
    FakeToolHandler copy;
    {
      const std::scoped_lock lock(mutex);
      copy = handler;
    }
    const std::string tool = params.value("name", "");
    const FakeToolOutcome outcome = copy(tool, params.value("arguments", json()));
    send_json(response, 200, tool_answer(id, outcome));
  }
};

// Routes are set before the thread starts to listen. Until a test sets a handler, a tool call
// returns its own arguments.
FakeMcpServer::FakeMcpServer() : m_state(std::make_unique<State>()) {
  State& state = *m_state;
  state.handler = [](const std::string&, const json& arguments) {
    return FakeToolOutcome{.value = arguments, .error = std::nullopt};
  };
  state.server.Post("/mcp", [&state](const httplib::Request& request, httplib::Response& response) {
    state.handle(request, response);
  });
  state.server.Delete("/mcp",
                      [&state](const httplib::Request& request, httplib::Response& response) {
                        const FakeMcpRequest entry = state.record(request);
                        const auto session = entry.header("mcp-session-id");
                        // Taken only after record(), which locks the same mutex. Erasing decides
                        // the status: the first delete of a session gives 200, a repeat gives 404.
                        const std::scoped_lock lock(state.mutex);
                        response.status = session && state.sessions.erase(*session) > 0 ? 200 : 404;
                      });
  // This page and the next report the program's own name and version, so they follow the build
  // under test. Doubled braces come out single.
  state.server.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(fmt::format(R"({{"status":"ready","product":"{}","runtime_version":"{}",)"
                                     R"("database_schema":1}})",
                                     product::k_program_name, product::k_version),
                         "application/json");
  });
  state.server.Get("/status", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        fmt::format(R"({{"schema_version":1,"product":"{}","runtime_version":"{}",)"
                    R"("status":"ok","summary":"fine","uptime_ms":5,)"
                    R"("details":{{"repos":[]}}}})",
                    product::k_program_name, product::k_version),
        "application/json");
  });
  // Binding apart from listening makes the port known before the thread starts.
  state.port = state.server.bind_to_any_port("127.0.0.1");
  if (state.port < 0) {
    throw std::runtime_error("the fake MCP server cannot bind 127.0.0.1");
  }
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  // When the constructor returns the server is running, so a test can connect at once and the
  // destructor's stop has a running server to act on.
  while (!state.server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The flag is set under the mutex so that a pause about to sleep cannot miss the wakeup. The join
// comes before the state is freed, since the server's callbacks still use it.
FakeMcpServer::~FakeMcpServer() {
  {
    const std::scoped_lock lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->stopping_changed.notify_all();
  m_state->server.stop();
  if (m_state->thread.joinable()) {
    m_state->thread.join();
  }
}

// The cast loses nothing, as the constructor throws on a negative port.
std::uint16_t FakeMcpServer::port() const {
  return static_cast<std::uint16_t>(m_state->port);
}

void FakeMcpServer::set_tool_handler(FakeToolHandler handler) {
  const std::scoped_lock lock(m_state->mutex);
  m_state->handler = std::move(handler);
}

void FakeMcpServer::push_reply(FakeMcpReply reply) {
  const std::scoped_lock lock(m_state->mutex);
  m_state->replies.push_back(std::move(reply));
}

// An empty value gives tool calls back to the handler.
void FakeMcpServer::set_tool_reply(std::optional<FakeMcpReply> reply) {
  const std::scoped_lock lock(m_state->mutex);
  m_state->tool_reply = std::move(reply);
}

// Applies to answers the server builds itself; queued and fixed replies go out as they were given.
void FakeMcpServer::set_event_stream(bool on) {
  const std::scoped_lock lock(m_state->mutex);
  m_state->event_stream = on;
}

// A client that goes on with its old id then gets a 404.
void FakeMcpServer::forget_sessions() {
  const std::scoped_lock lock(m_state->mutex);
  m_state->sessions.clear();
}

std::vector<FakeMcpRequest> FakeMcpServer::requests() const {
  const std::scoped_lock lock(m_state->mutex);
  return m_state->log;
}

std::vector<FakeMcpRequest> FakeMcpServer::requests_of(const std::string& method) const {
  std::vector<FakeMcpRequest> found;
  // Works on the copy that requests() returns, so moving entries out leaves the log whole.
  for (FakeMcpRequest& request : requests()) {
    if (request.method() == method) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

// Does not look for an existing id: after a second add with the same one, find() still returns the
// first entry.
void FakeRepoRegistry::add(const std::string& repo_id, const std::string& root,
                           std::uint64_t chunks) {
  m_repos.push_back({{"repo_id", repo_id},
                     {"root", root},
                     {"lifecycle", "active"},
                     {"st", "ready"},
                     {"chunk_count", chunks}});
}

// The pointer is for immediate use, as a later add() may move the entries.
json* FakeRepoRegistry::find(const std::string& repo_id) {
  for (json& repo : m_repos) {
    if (repo["repo_id"] == repo_id) {
      return &repo;
    }
  }
  return nullptr;
}

// Refusals such as an unknown repository are ordinary values with an "error" member; only an
// unknown tool becomes a JSON-RPC error.
FakeToolOutcome FakeRepoRegistry::handle(const std::string& tool, const json& arguments) {
  const auto value = [](json v) { return FakeToolOutcome{.value = std::move(v), .error = {}}; };
  const auto not_found = [&](const std::string& id) {
    return value({{"error", "not_found"}, {"message", fmt::format("unknown repository {}", id)}});
  };
  const std::string action = arguments.value("action", "");
  const std::string id = arguments.value("repo_id", "");
  if (tool == "lumetra_indexer_control") {
    if (action == "trigger") {
      // Noted before the lookup, so triggers for unknown ids are recorded too.
      m_triggered.push_back(id);
      return find(id) != nullptr ? value({{"ok", true}}) : not_found(id);
    }
    return value({{"repos", m_repos}, {"ets_memory_mb", 1}});
  }
  if (tool != "lumetra_manage_repos") {
    return FakeToolOutcome{.value = {},
                           .error = json{{"code", -32602}, {"message", "Unknown tool: " + tool}}};
  }
  if (action == "list") {
    return value({{"repos", m_repos}});
  }
  if (action == "register") {
    add(id, arguments.value("root", ""));
    return value({{"repo_id", id}, {"result", "registered"}});
  }
  // The actions below need an existing entry, so an unknown action on an unknown repository gives
  // not_found, not bad_action.
  json* repo = find(id);
  if (repo == nullptr) {
    return not_found(id);
  }
  // Only marks the entry, which stays in the list and can still be found.
  if (action == "unregister") {
    (*repo)["st"] = "removing";
    return value({{"result", "removing"}});
  }
  if (action == "archive" || action == "restore") {
    (*repo)["lifecycle"] = action == "archive" ? "archived" : "active";
    return value({{"result", "ok"}});
  }
  return value({{"error", "bad_action"}, {"message", "unknown action " + action}});
}

} // namespace lumetra::test
