// The stand-in runtime as tests use it: over HTTP and over standard streams, with faults and
// its event log, and installed from a signed release like the real runtime.
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StandinRuntimeTest : public TempDirTest {
protected:
  RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = {{"LUMETRA_MCP_VERSION", "1.2.3"},
                              {std::string(k_standin_events_env), events().string()},
                              {std::string(k_standin_faults_env), faults().string()}}};
  }
  std::filesystem::path events() const { return m_temp.path() / "events.jsonl"; }
  std::filesystem::path faults() const { return m_temp.path() / "faults.json"; }

  // Starts the stand-in over HTTP and waits until it listens.
  std::unique_ptr<BackgroundProcess> start_http(const json& fault_document = json::object()) {
    // The faults are written before the process starts, so that they are in place when it reads
    // them.
    write_faults(faults(), fault_document);
    m_port = free_port();
    auto process = std::make_unique<BackgroundProcess>(
        standin_runtime_binary(), options({"--http", "--port", std::to_string(m_port)}));
    const json listening = {{"event", "listening"}, {"port", m_port}};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      const auto log = read_events(events());
      if (std::find(log.begin(), log.end(), listening) != log.end()) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // A failure is recorded but the process is still returned, so the calling test goes on and
        // its own checks run.
        ADD_FAILURE() << "the stand-in did not start";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return process;
  }
  httplib::Client client() const {
    // A new client for each call, so no connection is carried over from one request to the next.
    // The timeouts keep a silent server from hanging the test.
    httplib::Client c("127.0.0.1", m_port);
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    return c;
  }
  httplib::Result post(const json& message, const std::string& session = "") const {
    // Without a session the header is left out altogether rather than sent empty, as the first
    // `initialize` needs.
    httplib::Headers headers;
    if (!session.empty()) {
      headers.emplace("Mcp-Session-Id", session);
    }
    return client().Post("/mcp", headers, message.dump(), "application/json");
  }
  static json tool_call(int id, const std::string& tool, json arguments) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
  }
  // The JSON value a tool answered as the text of its first content item.
  static json tool_value(const httplib::Result& result) {
    // Parsed twice, because the tool's answer is JSON written as a string inside the JSON-RPC
    // answer. The caller must pass a result that holds a response with a `result`; an answer with
    // an `error` makes `at` throw.
    const json answer = json::parse(result->body);
    return json::parse(answer.at("result").at("content").at(0).at("text").get<std::string>());
  }

  // Stays 0 until start_http picks a port.
  std::uint16_t m_port = 0;
};

TEST_F(StandinRuntimeTest, ServesHealthStatusAndMcpOverHttp) {
  auto runtime = start_http();
  const auto health = client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(health->body), (json{{"status", "ready"},
                                             {"product", "lumetra-mcp"},
                                             {"runtime_version", "1.2.3"},
                                             {"database_schema", 1}}));

  const auto init =
      post({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "initialize"},
            {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}}}});
  ASSERT_TRUE(init);
  // The server names the session in this header of its answer to `initialize`; the later calls
  // have to send it back.
  const std::string session = init->get_header_value("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(json::parse(init->body)["result"]["protocolVersion"], "2024-11-05");
  // A notification has no `id` and gets no JSON-RPC answer, hence status 202 and an empty body.
  const auto initialized = post(
      {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}},
      session);
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->status, 202);
  EXPECT_EQ(initialized->body, "");

  EXPECT_EQ(tool_value(post(tool_call(2, "lumetra_manage_repos",
                                      {{"action", "register"},
                                       {"repo_id", "app"},
                                       {"root", "/src/app"},
                                       {"wait_for_ready_ms", 0}}),
                            session))["repo_id"],
            "app");
  // The repository registered by the call before must be listed, so state is kept from one request
  // to the next.
  const json list =
      tool_value(post(tool_call(3, "lumetra_manage_repos", {{"action", "list"}}), session));
  ASSERT_EQ(list["repos"].size(), 1u);
  EXPECT_EQ(list["repos"][0]["root"], "/src/app");
  EXPECT_EQ(tool_value(post(
                tool_call(4, "lumetra_manage_repos", {{"action", "archive"}, {"repo_id", "app"}}),
                session))["result"],
            "archived");
  // Archiving changes the lifecycle but does not remove the entry: the status still lists "app",
  // and the health call below still counts 1.
  const json status =
      tool_value(post(tool_call(5, "lumetra_indexer_control", {{"action", "status"}}), session));
  EXPECT_EQ(status["repos"][0]["lifecycle"], "archived");
  EXPECT_TRUE(status["tool_usage"].is_array());
  EXPECT_EQ(tool_value(post(tool_call(6, "lumetra_indexer_control",
                                      {{"action", "health"}, {"compress_payload", false}}),
                            session))["repo_count"],
            1);

  // Read from the raw body and not through tool_value, since the refusal comes as a JSON-RPC
  // `error` with no `result`.
  const auto unknown = post(
      tool_call(7, "lumetra_indexer_control", {{"action", "trigger"}, {"repo_id", "x"}}), session);
  EXPECT_EQ(json::parse(unknown->body)["error"],
            (json{{"code", -32602}, {"message", "Unknown repo_id: x"}}));
  // An unknown session is refused at the HTTP level, with 404, before the tool's answer matters.
  const auto stale_session =
      post(tool_call(8, "lumetra_manage_repos", {{"action", "list"}}), "not-a-session");
  ASSERT_TRUE(stale_session);
  EXPECT_EQ(stale_session->status, 404);

  // This page is asked for without a session and shows the same repositories that the session's
  // calls changed.
  const auto app = client().Get("/status");
  ASSERT_TRUE(app);
  const json app_status = json::parse(app->body);
  EXPECT_EQ(app_status["product"], "lumetra-mcp");
  EXPECT_EQ(app_status["details"]["repos"][0]["repo_id"], "app");

  // The process must be gone before the log is read, so that its last events are in it.
  runtime->kill(SIGTERM);
  EXPECT_EQ(runtime->wait(10s), 0);
  const auto log = read_events(events());
  // The checks below take the first entry and the last two, so a shorter log must stop the test
  // here.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front()["event"], "start");
  EXPECT_EQ(log.front()["args"], (json{"--http", "--port", std::to_string(m_port)}));
  EXPECT_EQ(log.front()["env"]["LUMETRA_MCP_VERSION"], "1.2.3");
  // The signal is logged just before the exit, which shows that the stop was handled and the
  // process was not simply cut off.
  EXPECT_EQ(log[log.size() - 2], (json{{"event", "signal"}, {"name", "SIGTERM"}}));
  EXPECT_EQ(log.back()["event"], "exit");
}

TEST_F(StandinRuntimeTest, HealthFaultsAndAnIgnoredStopRequest) {
  // The HTTP status and the "status" in the body come from separate faults: 503 from
  // healthz_status, "starting" from never_ready.
  auto runtime = start_http({{"healthz_status", 503},
                             {"never_ready", true},
                             {"version", "9.9.9"},
                             {"ignore_sigterm", true}});
  const auto health = client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(json::parse(health->body)["status"], "starting");
  EXPECT_EQ(json::parse(health->body)["runtime_version"], "9.9.9");
  runtime->kill(SIGTERM);
  EXPECT_EQ(runtime->wait(300ms), -1); // still running
  // Still answering after SIGTERM, so the process is not just alive but serving.
  EXPECT_TRUE(client().Get("/healthz"));
  // SIGKILL cannot be caught or ignored, so it works despite the fault. A process ended by a
  // signal has no exit code, and `wait` gives -1 for it, as it does for one still running.
  runtime->kill(SIGKILL);
  EXPECT_EQ(runtime->wait(10s), -1);
}

// The crash timed from the first "ready" answer: answers of "starting" leave it running.
TEST_F(StandinRuntimeTest, ACrashAfterReadyComesOnlyAfterAReadyAnswer) {
  const std::filesystem::path gate = m_temp.path() / "ready";
  auto runtime = start_http(
      {{"crash_after_ready_ms", 50}, {"crash_exit_code", 3}, {"ready_when_exists", gate}});
  const auto starting = client().Get("/healthz");
  ASSERT_TRUE(starting);
  EXPECT_EQ(json::parse(starting->body)["status"], "starting");
  // 300 ms is six times the 50 ms delay, so a countdown begun at the start or at the "starting"
  // answer would have run out by now.
  EXPECT_TRUE(holds_throughout([&] { return runtime->wait(0ms) == -1; }, 300ms));
  // The temporary stream is closed at the end of the statement, so the file exists before the next
  // request is sent.
  std::ofstream(gate).put('\n');
  const auto ready = client().Get("/healthz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::parse(ready->body)["status"], "ready");
  // The "ready" answer above began the 50 ms countdown, and 3 is the exit code set in the faults.
  EXPECT_EQ(runtime->wait(30s), 3);
  const json exit = read_events(events()).back();
  EXPECT_EQ(exit["event"], "exit");
  EXPECT_EQ(exit["reason"], "crash after ready");
}

// As a real server, a second stand-in on a port that one already serves cannot listen there.
TEST_F(StandinRuntimeTest, ASecondStandinOnTheSamePortCannotListen) {
  auto first = start_http();
  // `first` stays alive to the end of the test and keeps the port. run_process waits for the
  // second one to end, which it does with its own code for a failed listen.
  const RunResult second =
      run_process(standin_runtime_binary(), options({"--http", "--port", std::to_string(m_port)}));
  EXPECT_EQ(second.exit_code, 4) << second.err;
  EXPECT_THAT(second.err, ::testing::HasSubstr("cannot listen on 127.0.0.1:"));
}

TEST_F(StandinRuntimeTest, HealthAnswersAsTheFaultsSay) {
  struct Case {
    json faults;
    int status;
    std::string body_start; // the answer's first bytes
  };
  // The bodies are compared whole. The keys stand in alphabetical order because the JSON library
  // keeps objects sorted, and the text has no spaces because it is dumped compactly.
  const Case cases[] = {
      {{{"ready_after_ms", 60000}},
       200,
       R"({"database_schema":1,"product":"lumetra-mcp","runtime_version":"1.2.3","status":"starting"})"},
      {{{"product", "other"}, {"database_schema", 7}},
       200,
       R"({"database_schema":7,"product":"other","runtime_version":"1.2.3","status":"ready"})"},
      {{{"healthz_body", "not json"}}, 200, "not json"},
      {{{"healthz_status", 503}, {"healthz_body", "{}"}}, 503, "{}"},
  };
  for (const Case& c : cases) {
    // Ends with the pass, so each case has its own process, port and freshly written faults.
    auto runtime = start_http(c.faults);
    const auto health = client().Get("/healthz");
    ASSERT_TRUE(health) << c.faults.dump();
    EXPECT_EQ(health->status, c.status) << c.faults.dump();
    EXPECT_EQ(health->body, c.body_start) << c.faults.dump();
  }
}

TEST_F(StandinRuntimeTest, StallsAndEndsSessions) {
  auto runtime = start_http();
  const auto init = post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
  ASSERT_TRUE(init);
  const std::string session = init->get_header_value("Mcp-Session-Id");
  httplib::Headers headers{{"Mcp-Session-Id", session}};
  // Ending a session works once: the tool call and the second DELETE that follow both find it gone
  // and get 404.
  EXPECT_EQ(client().Delete("/mcp", headers)->status, 200);
  EXPECT_EQ(post(tool_call(2, "lumetra_manage_repos", {{"action", "list"}}), session)->status, 404);
  EXPECT_EQ(client().Delete("/mcp", headers)->status, 404);

  // This moves m_port to the new process, so requests from here on go to the stalled one, although
  // the first still runs.
  auto stalled = start_http({{"stall", true}});
  // Its own client, because client() would wait 5 s for an answer that does not come. The stall
  // shows as a result without a response, not as an HTTP status.
  httplib::Client impatient("127.0.0.1", m_port);
  impatient.set_read_timeout(300ms);
  const auto no_answer = impatient.Get("/status");
  EXPECT_FALSE(no_answer);
}

TEST_F(StandinRuntimeTest, SpeaksMcpOverStandardStreams) {
  write_faults(faults(), {{"repos", json::array({{{"repo_id", "seeded"}, {"root", "/r"}}})}});
  // One message per line. Of the three, only those with an `id` are answered, so two lines are
  // expected back, with ids 1 and 2. No session is needed on this transport.
  const std::string input =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}}
          .dump() +
      "\n" + json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
      tool_call(2, "lumetra_manage_repos", {{"action", "list"}}).dump() + "\n";
  // No arguments at all selects the standard streams; the end of the input then ends the process
  // with code 0.
  RunOptions run = options({});
  run.input = input;
  const RunResult result = run_process(standin_runtime_binary(), run);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::vector<json> answers;
  for (std::string line; std::getline(lines, line);) {
    answers.push_back(json::parse(line));
  }
  ASSERT_EQ(answers.size(), 2u) << result.out;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["id"], 2);
  const json list = json::parse(answers[1]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(list["repos"][0]["repo_id"], "seeded");
}

TEST_F(StandinRuntimeTest, ExitFaultsAndStartCounting) {
  // With crash_first_starts at 1, the first run exits with 9 and the second goes on to a normal
  // end, so the count of starts has to outlast a single process.
  write_faults(faults(), {{"crash_first_starts", 1}, {"crash_exit_code", 9}});
  EXPECT_EQ(run_process(standin_runtime_binary(), options({})).exit_code, 9);
  EXPECT_EQ(run_process(standin_runtime_binary(), options({})).exit_code, 0);
  write_faults(faults(), {{"exit_code", 42}});
  EXPECT_EQ(run_process(standin_runtime_binary(), options({})).exit_code, 42);
  write_faults(faults(), {{"crash_after_ms", 50}, {"crash_exit_code", 3}});
  // A server mode keeps the process waiting. On the standard streams the empty input could end it
  // with 0 before the 50 ms are over.
  RunOptions waiting = options({"--sse", "--port", std::to_string(free_port())});
  EXPECT_EQ(run_process(standin_runtime_binary(), waiting).exit_code, 3);
  // The crash fault is still set here, but the unknown argument ends the run first, with 2 and not
  // 3.
  EXPECT_EQ(run_process(standin_runtime_binary(), options({"--bogus"})).exit_code, 2);
  const auto log = read_events(events());
  ASSERT_FALSE(log.empty());
  // Starts are numbered from 1, and the first entry is from the first run above, since all the
  // runs add to one log.
  EXPECT_EQ(log.front()["start"], 1);
}

TEST_F(StandinRuntimeTest, InstallsAsASignedRelease) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  ReleaseSite site(m_temp.path() / "site");
  publish_standin(site, "1.0.0");
  // Both HOME and XDG_DATA_HOME point into the temporary folder, so the install does not touch the
  // user's own files, and the base URL makes the test's site the source of the release.
  const RunResult install =
      run_lumetra({.args = {"install-base"},
                   .env = {{"HOME", (m_temp.path() / "home").string()},
                           {"XDG_DATA_HOME", (m_temp.path() / "data").string()},
                           {"LUMETRA_MCP_BASE_URL", site.url()},
                           {"LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1"}}});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  // The folder is named after the published version, 1.0.0.
  const auto placed = m_temp.path() / "data" / "lumetra-mcp" / "runtime" / "1.0.0" / "lumetra_mcp";
  RunOptions run = options({});
  run.input = tool_call(1, "lumetra_indexer_control", {{"action", "health"}}).dump() + "\n";
  // Runs the installed file and not the built binary, so an answer with `repo_count` shows that
  // what was placed is complete and can be executed.
  const RunResult result = run_process(placed, run);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("repo_count"));
}

} // namespace
} // namespace lumetra::test
