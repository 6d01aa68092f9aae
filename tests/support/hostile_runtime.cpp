/*
 * Runs an HTTP server on a loopback port whose health and session answers are well formed, while
 * its status and tool answers are whatever bytes the test supplied. The constructor stores those
 * bytes, registers the routes, binds, starts the listening thread and returns once the server
 * runs; the destructor stops it and joins the thread. The static builders put answer texts
 * together as strings, and hostile_cases() combines them into a table of named cases.
 */
#include "support/hostile_runtime.hpp"

#include "common/product.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace lumetra::test {

// The route handlers and the thread keep references to this object, so it must stay at one heap
// address and outlive the thread; the destructor joins before the unique_ptr frees it.
struct HostileRuntime::State {
  HostileAnswers answers;
  httplib::Server server;
  std::thread thread;
  int port = -1;
};

HostileRuntime::HostileRuntime(HostileAnswers answers) : m_state(std::make_unique<State>()) {
  State& state = *m_state;
  state.answers = std::move(answers);
  state.server.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(fmt::format(R"({{"status":"ready","product":"{}","runtime_version":"{}",)"
                                     R"("database_schema":1}})",
                                     product::k_program_name, product::k_version),
                         "application/json");
  });
  state.server.Get("/status", [&state](const httplib::Request&, httplib::Response& response) {
    response.set_content(state.answers.status_body, "application/json");
  });
  state.server.Post("/mcp", [&state](const httplib::Request& request, httplib::Response& response) {
    // A body that is not JSON gives a discarded value instead of an exception; that is no object,
    // so the method stays empty and the request gets the tool answer.
    const auto message = nlohmann::json::parse(request.body, nullptr, false);
    const std::string method = message.is_object() ? message.value("method", "") : "";
    if (method == "initialize") {
      response.set_header("Mcp-Session-Id", "hostile");
      response.set_content(
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"protocolVersion":"2024-11-05",)"
                      R"("capabilities":{{}},"serverInfo":{{"name":"hostile","version":"0"}}}}}})",
                      message.value("id", 0)),
          "application/json");
    } else if (message.is_object() && !message.contains("id")) {
      response.status = 202;
    } else {
      // The request's id is not copied into this answer: tool_text_answer writes 2, which equals
      // the request's id only when the call is numbered 2.
      response.set_content(state.answers.tool_body, "application/json");
    }
  });
  // Binding here rather than in the thread makes the port known at once and lets a failure be
  // thrown from the constructor, before any thread exists.
  state.port = state.server.bind_to_any_port("127.0.0.1");
  if (state.port < 0) {
    throw std::runtime_error("the hostile runtime cannot bind 127.0.0.1");
  }
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  // A stop() that came before the accept loop had begun could be lost, and the destructor's join
  // would then wait forever.
  while (!state.server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HostileRuntime::~HostileRuntime() {
  m_state->server.stop();
  if (m_state->thread.joinable()) {
    m_state->thread.join();
  }
}

std::uint16_t HostileRuntime::port() const {
  return static_cast<std::uint16_t>(m_state->port);
}

// dump() adds the quotes and escapes, but throws on invalid UTF-8, so such bytes need an answer
// written out by hand, as in the invalid_utf8 case.
std::string HostileRuntime::tool_text_answer(const std::string& text) {
  // Written by hand: the text may be far deeper than a value may be.
  return R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":)" +
         nlohmann::json(text).dump() + "}]}}";
}

// A depth of 3 gives "[[[]]]"; 0 gives an empty string, which is not a JSON value.
std::string HostileRuntime::nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Both arguments go in verbatim and must bring their own JSON syntax: a summary string carries its
// quotes, as in plain_status().
std::string HostileRuntime::status_answer(const std::string& summary_json,
                                          const std::string& details_json) {
  return fmt::format(R"({{"schema_version":1,"product":"{}","runtime_version":"{}",)"
                     R"("status":"ok","summary":{},"uptime_ms":5,"details":{}}})",
                     product::k_program_name, product::k_version, summary_json, details_json);
}

namespace {

using nlohmann::json;

// Retitles the window, clears the screen, then a C1 CSI.
const std::string k_hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                              "31m";
const std::string k_hostile_shown = "\\x1b]0;owned\\x07\\x1b[2J\\u{9b}31m";
// A reader that recurses once per level would need 300000 frames; the text itself is 600000 bytes.
constexpr std::size_t k_deep = 300000;

// One tool value that every command reads something from: the list's rows, the register
// answer's id, and the indexer status's repositories, tools and top repositories.
std::string hostile_tool_value() {
  const json row = {{"repo_id", k_hostile}, {"lifecycle", k_hostile}, {"root", k_hostile},
                    {"st", k_hostile},      {"chunk_count", 3},       {"indexer_alive", true}};
  // The extra pair of braces around a row makes an array holding that one object; without it the
  // member would be the object itself.
  return json{{"repos", {row}},
              {"repo_id", k_hostile},
              {"tool_usage", {{{"tool", k_hostile}, {"calls", 4}}}},
              {"top_repos", {{{"repo_id", k_hostile}, {"calls", 2}}}}}
      .dump();
}

std::string plain_status() {
  return HostileRuntime::status_answer(R"("fine")", R"({"repos":[]})");
}

} // namespace

// deep_tool_text hides the nesting inside a JSON string, so the outer answer parses and the depth
// shows only when the text is parsed in turn; deep_result puts it straight into the answer.
std::vector<HostileCase> hostile_cases() {
  const std::string deep = HostileRuntime::nested_arrays(k_deep);
  const std::string hostile_json = json(k_hostile).dump();
  return {
      {"deep_tool_text", {plain_status(), HostileRuntime::tool_text_answer(deep)}, ""},
      {"deep_result", {plain_status(), R"({"jsonrpc":"2.0","id":2,"result":)" + deep + "}"}, ""},
      {"deep_status_details",
       {HostileRuntime::status_answer(R"("fine")", deep),
        HostileRuntime::tool_text_answer(R"({"repos":[]})")},
       ""},
      {"escapes_in_every_text",
       {HostileRuntime::status_answer(hostile_json, R"({"repos":[{"repo_id":)" + hostile_json +
                                                        R"(,"lifecycle":)" + hostile_json + "}]}"),
        HostileRuntime::tool_text_answer(hostile_tool_value())},
       k_hostile_shown},
      {"invalid_utf8",
       {HostileRuntime::status_answer("\"bad \xff\xfe\"", "null"),
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"repos\":)"
        "[{\\\"repo_id\\\":\\\"a\xff\xc0\x9b\\\"}]}\"}]}}"},
       ""},
  };
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// HostileCase.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

} // namespace lumetra::test
