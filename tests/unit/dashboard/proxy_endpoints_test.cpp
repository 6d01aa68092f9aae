// GET /api/health, /api/status, /api/service and /api/readiness against the stand-in runtime.
#include "running_dashboard.hpp"

#include "platform/process.hpp"
#include "service/locator.hpp"
#include "support/eventually.hpp"
#include "support/fake_mcp_server.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;
using testing::RunningDashboard;
using namespace std::chrono_literals;

class ProxyEndpointsTest : public test::TempDirTest {
protected:
  void SetUp() override {
    // The service's autostart and update state are read from here.
    m_env.set("HOME", (m_temp.path() / "home").string());
    m_env.set("XDG_CONFIG_HOME", (m_temp.path() / "config").string());
    m_env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    m_env.set(test::k_standin_events_env, events().string());
    m_env.set(test::k_standin_faults_env, faults().string());
  }

  std::filesystem::path events() const { return m_temp.path() / "events.jsonl"; }
  std::filesystem::path faults() const { return m_temp.path() / "faults.json"; }
  std::filesystem::path install() const { return m_temp.path() / "install"; }

  // Starts the stand-in on m_runtime_port and waits until it listens.
  void start_runtime(const json& fault_document = json::object()) {
    test::write_faults(faults(), fault_document);
    // A fresh log, so that the wait below sees this start's line and no earlier one.
    std::filesystem::remove(events());
    m_runtime = std::make_unique<test::BackgroundProcess>(
        test::standin_runtime_binary(),
        test::RunOptions{.args = {"--http", "--port", std::to_string(m_runtime_port)},
                         .env = {{std::string(test::k_standin_events_env), events().string()},
                                 {std::string(test::k_standin_faults_env), faults().string()}}});
    const json listening = {{"event", "listening"}, {"port", m_runtime_port}};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto log = test::read_events(events());
      if (std::ranges::find(log, listening) != log.end()) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the stand-in did not start";
  }
  void stop_runtime() {
    m_runtime->kill(SIGKILL);
    (void)m_runtime->wait(5s);
  }
  // The runtime's tool calls with this action.
  [[nodiscard]] std::size_t calls(std::string_view action) const {
    const auto log = test::read_events(events());
    return static_cast<std::size_t>(std::ranges::count_if(log, [&](const json& e) {
      return e.value("event", "") == "request" && e.value("action", "") == action;
    }));
  }

  // A process of this program running `serve` that holds the install folder as a supervisor
  // does, so that the locator finds it as this install's service; it dies with the test.
  platform::Child live_service() const {
    std::filesystem::create_directories(install());
    auto environment = platform::current_environment();
    environment["LUMETRA_TEST_SLEEPER_SERVES"] = install().string();
    auto child = platform::Child::spawn(
        {.program = test::helper_named_as_this_program("sleeper", m_temp.path() / "program"),
         .args = {"serve", "600000"},
         .environment = environment,
         .input = platform::ChildStream::null(),
         .die_with_parent = true});
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(test::eventually(
        [&] {
          return service::locate(service::ManagedProcess::Service, install(), std::nullopt).ours();
        },
        20s));
    return std::move(*child);
  }

  static json body_of(const test::RawAnswer& answer) {
    const json body = json::parse(answer.body);
    // Compact, with members in ascending byte order at every level.
    EXPECT_EQ(body.dump(), answer.body);
    return body;
  }

  test::ScopedEnv m_env;
  std::uint16_t m_runtime_port = test::free_port();
  std::unique_ptr<test::BackgroundProcess> m_runtime;
};

TEST_F(ProxyEndpointsTest, HealthPassesTheToolResultOnAndMapsFailures) {
  RunningDashboard dashboard(install(), m_runtime_port);
  const auto down = dashboard.get("/api/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(body_of(down).at("error"), "lumetra_unreachable");
  EXPECT_THAT(body_of(down).at("message").get<std::string>(),
              ::testing::StartsWith("Lumetra is not running, so it could not check its health. "
                                    "Start it from Overview and try again. ("));

  start_runtime({{"repos", json::array({{{"repo_id", "a"}, {"root", "/a"}}})}});
  const auto up = dashboard.get("/api/health");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(body_of(up).at("repo_count"), 1);
  EXPECT_EQ(body_of(up).at("status"), "ready");
}

TEST_F(ProxyEndpointsTest, HealthTimesOutWithTheClientsLimit) {
  start_runtime({{"stall", true}});
  RunningDashboard dashboard(install(), m_runtime_port, 300ms);
  const auto answer = dashboard.get("/api/health");
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(
      body_of(answer),
      (json{{"error", "timed_out"},
            {"message", "Lumetra is still working and did not answer in time, so it could "
                        "not check its health yet. Refresh in a moment to see the result."}}));
}

TEST_F(ProxyEndpointsTest, StatusIsCachedAndServedStaleWhenTheRuntimeGoes) {
  RunningDashboard dashboard(install(), m_runtime_port);
  const auto empty = dashboard.get("/api/status");
  EXPECT_EQ(empty.status, 503);
  EXPECT_THAT(body_of(empty).at("message").get<std::string>(),
              ::testing::HasSubstr("so it could not report indexing status."));

  start_runtime();
  const auto first = dashboard.get("/api/status");
  ASSERT_EQ(first.status, 200);
  const auto second = dashboard.get("/api/status");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(calls("status"), 1U) << "the second answer comes from the cache";

  stop_runtime();
  const auto stale = dashboard.get("/api/status");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, first.body);
}

TEST_F(ProxyEndpointsTest, ServiceReportsPidFileAndRuntime) {
  RunningDashboard dashboard(install(), m_runtime_port);
  // No pid file, runtime down.
  auto answer = dashboard.get("/api/service");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"autostart":{"enabled":false,"label":"lumetra-mcp","type":"systemd"},)"
                         R"("pid":null,"status":"stopped","update":null,"version":"4.7.0"})");

  // A pid file naming a process of another program while the runtime is down: it is no
  // service of this install, and the service counts as stopped.
  test::BackgroundProcess sleeper("/bin/sleep", {.args = {"30"}});
  m_temp.write("install/lumetra.pid", std::to_string(sleeper.pid()));
  answer = dashboard.get("/api/service");
  EXPECT_EQ(body_of(answer).at("pid"), nullptr);
  EXPECT_EQ(body_of(answer).at("status"), "stopped");

  // A pid file naming a dead process.
  m_temp.write("install/lumetra.pid", "999999999");
  EXPECT_EQ(body_of(dashboard.get("/api/service")).at("status"), "stopped");

  // No pid file while a program that is no service of this install answers on the port: an
  // answer is not a service.
  std::filesystem::remove(install() / "lumetra.pid");
  start_runtime();
  answer = dashboard.get("/api/service");
  EXPECT_EQ(body_of(answer).at("pid"), nullptr);
  EXPECT_EQ(body_of(answer).at("status"), "stopped");

  // This install's service, found by its hold of the folder with no pid file.
  platform::Child service = live_service();
  answer = dashboard.get("/api/service");
  EXPECT_EQ(body_of(answer).at("pid"), service.pid());
  EXPECT_EQ(body_of(answer).at("status"), "running");
}

TEST_F(ProxyEndpointsTest, ReadinessPicksTheFirstScreen) {
  RunningDashboard dashboard(install(), m_runtime_port);
  const auto down = dashboard.get("/api/readiness");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, R"({"autostart":{"enabled":false,"label":"lumetra-mcp","type":"systemd"},)"
                       R"("clients":{"connected":0,"detected":0,"names":[]},)"
                       R"("repos":{"known":false,"registered":0},"route":"overview",)"
                       R"("service":{"running":false}})");

  // The runtime's answer picks the screen; whether a service runs is the locator's to say.
  start_runtime();
  auto answer = body_of(dashboard.get("/api/readiness"));
  EXPECT_EQ(answer.at("route"), "first-run");
  EXPECT_EQ(answer.at("repos"), (json{{"known", true}, {"registered", 0}}));
  EXPECT_EQ(answer.at("service"), (json{{"running", false}}));
  {
    platform::Child service = live_service();
    answer = body_of(dashboard.get("/api/readiness"));
    EXPECT_EQ(answer.at("service"), (json{{"running", true}}));
  }
  stop_runtime();

  start_runtime({{"repos", json::array({{{"repo_id", "a"}, {"root", "/a"}},
                                        {{"repo_id", "b"}, {"root", "/b"}}})}});
  answer = body_of(dashboard.get("/api/readiness"));
  EXPECT_EQ(answer.at("route"), "overview");
  EXPECT_EQ(answer.at("repos").at("registered"), 2);
}

TEST_F(ProxyEndpointsTest, ParallelRequestsKeepOneRuntimeCallInFlight) {
  test::FakeMcpServer runtime;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  runtime.set_tool_handler([&](const std::string&, const json&) {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(30ms);
    --in_flight;
    return test::FakeToolOutcome{.value = json{{"repo_count", 1}}};
  });
  RunningDashboard dashboard(install(), runtime.port());
  std::vector<int> statuses(6);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] { statuses[i] = dashboard.get("/api/health").status; });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_THAT(statuses, ::testing::Each(200));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runtime.requests_of("tools/call").size(), statuses.size());
}

} // namespace
} // namespace lumetra::dashboard
