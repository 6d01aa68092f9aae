// Every control command tells what happened to the service of this install: a start that
// lost its port to another install fails, a second port starts no second supervisor, the
// page's Restart keeps the port, the runtime flags read "-p" as "--port", a start that timed
// out quotes only an error of its run, and a runtime killed after it ignored the stop is
// logged.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/served_dashboard.hpp"
#include "support/standin_runtime.hpp"

#include "platform/process.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

enum class Scenario {
  TwoInstallsTogether,
  SecondPort,
  PageRestart,
  ShortPortFlag,
  TimedOutOnProgress,
  TimedOutOnError,
  StopObeyed,
  StopIgnored,
};

struct Row {
  const char* name;
  Scenario scenario;
};

class ServiceTruthTest : public ServiceControlTest, public ::testing::WithParamInterface<Row> {
protected:
  // A second install beside this one: its own install folder, the same home and release
  // channel (so that the teardown ends what it left), its runtime's faults in its own file.
  fs::path other_install() const { return m_temp.path() / "other-install"; }
  fs::path other_faults() const { return m_temp.path() / "other-faults.json"; }
  RunOptions other_options(std::vector<std::string> args) const {
    RunOptions other = options(std::move(args));
    other.env["LUMETRA_MCP_INSTALL_DIR"] = other_install().string();
    other.env[std::string(k_standin_faults_env)] = other_faults().string();
    return other;
  }
  // Whether a stand-in runtime that reads the faults file `faults` has started.
  bool runtime_started_with(const fs::path& faults) const {
    for (const json& event : read_events(events_file())) {
      if (event.value("event", "") == "start" &&
          event.value("env", json::object()).value(std::string(k_standin_faults_env), "") ==
              faults.string()) {
        return true;
      }
    }
    return false;
  }
  void expect_stopped(platform::Pid pid) {
    const std::vector<int> tree = remember_tree(pid);
    const RunResult stopped = run({"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
    EXPECT_TRUE(eventually([&] { return all_gone(tree); }, 10s));
    EXPECT_TRUE(supervisors_of(install()).empty());
  }

  fs::path err_log() const { return install() / "logs" / "stderr.log"; }

  void two_installs_together();
  void second_port();
  void page_restart();
  void short_port_flag();
  void timed_out_start(bool error_line);
  void stop_by_signal(bool ignored);
};

// Two installs start on one port at the same moment; the other's runtime takes its port
// late, after this install's runtime has taken it. The other's start must not take this
// install's health answer for its own: it fails, naming what holds the port.
void ServiceTruthTest::two_installs_together() {
  write_faults(other_faults(), {{"listen_after_ms", 8000}});
  auto other = std::async(std::launch::async,
                          [options = other_options({"start"})] { return run_lumetra(options); });
  ASSERT_TRUE(eventually([&] { return runtime_started_with(other_faults()); }, 60s));
  remember_service();

  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(started.out, running_line(*pid));

  const RunResult lost = other.get();
  for (const platform::Pid left : supervisors_of(other_install())) {
    remember(left);
  }
  EXPECT_EQ(lost.exit_code, 1) << lost.out;
  EXPECT_EQ(lost.out, "");
  EXPECT_THAT(lost.err,
              HasSubstr(fmt::format("lumetra-mcp: Lumetra MCP ended before it became healthy; "
                                    "port {} is held by the Lumetra MCP service of another "
                                    "install — PID {} (external process)",
                                    m_port, *pid)));
  EXPECT_THAT(lost.err, HasSubstr("runtime exited before becoming healthy"));
  EXPECT_TRUE(eventually([&] { return supervisors_of(other_install()).empty(); }, 20s));
  EXPECT_EQ(supervisors_of(install()), std::set{*pid});
  EXPECT_TRUE(healthy());
  expect_stopped(*pid);
}

// A start on a second port while the service runs: it says where the service runs and starts
// nothing; `status` and `stop` find the one supervisor.
void ServiceTruthTest::second_port() {
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  (void)remember_tree(*pid);

  const std::uint16_t second = free_port();
  const RunResult again = run({"start", "--port", std::to_string(second)});
  remember_service();
  EXPECT_EQ(again.exit_code, 1) << again.out;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, fmt::format("lumetra-mcp: failed to start Lumetra MCP on port {}: it "
                                   "already runs on port {} — PID {} (`lumetra-mcp restart "
                                   "--port {}` moves it)\n",
                                   second, m_port, *pid, second));
  EXPECT_EQ(supervisors_of(install()), std::set{*pid});

  const auto report = nlohmann::ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], *pid);
  EXPECT_EQ(report["port"], m_port);
  expect_stopped(*pid);
}

// The page's Restart after `start --port P` (no LUMETRA_PORT): the service comes back on P.
void ServiceTruthTest::page_restart() {
  RunOptions started_options = options({"start", "--port", std::to_string(m_port)});
  started_options.env.erase("LUMETRA_PORT");
  const RunResult started = run(started_options);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  (void)remember_tree(*pid);

  RunOptions page = options({});
  page.env.erase("LUMETRA_PORT");
  ServedDashboard dashboard(page, 90s);
  ASSERT_TRUE(dashboard.wait_until_ready());
  const auto restarted = dashboard.client().Post("/api/service/restart");
  remember_service();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 200) << restarted->body;

  const auto next = service_pid();
  ASSERT_TRUE(next.has_value());
  // The answer names the service that runs now; no release was staged, so no activation.
  EXPECT_EQ(json::parse(restarted->body), (json{{"ok", true}, {"pid", *next}}));
  EXPECT_NE(*next, *pid);
  EXPECT_TRUE(all_gone({*pid}));
  EXPECT_TRUE(healthy()) << "the service no longer answers on its port";
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port));
  EXPECT_EQ(supervisors_of(install()), std::set{*next});
  expect_stopped(*next);
}

// `lumetra-mcp --http -p P` in the foreground: the supervisor serves, records and probes P.
void ServiceTruthTest::short_port_flag() {
  RunOptions flags = options({"--http", "-p", std::to_string(m_port)});
  flags.env.erase("LUMETRA_PORT");
  flags.stderr_file = m_temp.path() / "serve-stderr.log";
  BackgroundProcess serving(lumetra_binary(), flags);
  remember(serving.pid());
  ASSERT_TRUE(
      eventually([&] { return healthy() && service_pid() == serving.pid(); }, k_event_wait));
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port));
  // Past the supervisor's own validation of its runtime, it still serves.
  const auto report = nlohmann::ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(report["pid"], serving.pid());
  serving.kill(SIGTERM);
  EXPECT_EQ(serving.wait(30s), 0) << read_text(m_temp.path() / "serve-stderr.log");
  EXPECT_THAT(read_text(m_temp.path() / "serve-stderr.log"),
              ::testing::Not(HasSubstr("health validation")));
}

// A start that gives up while its service still works on: the cause it quotes is the run's
// last error line, never a line that only tells of progress (the download it waits for).
void ServiceTruthTest::timed_out_start(bool error_line) {
  const int timeout = error_line ? 10 : 5;
  if (error_line) {
    write_faults(faults_file(), {{"never_ready", true},
                                 {"stderr_lines",
                                  {"lumetra-mcp: the index cannot be opened: Permission denied",
                                   "Loading the index..."}}});
  } else {
    m_site.host().set_behaviour(ReleaseSite::artifact_path("4.7.0"), {.hold = true});
  }
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_TEST_START_WAIT_MS"] = std::to_string(timeout * 1000);
  const RunResult started = run(start);
  EXPECT_EQ(started.exit_code, 1) << started.out;
  EXPECT_EQ(started.out, "");
  const std::string gave_up =
      fmt::format("lumetra-mcp: Lumetra MCP did not become healthy on port {} within {} seconds",
                  m_port, timeout);
  EXPECT_EQ(started.err,
            starting_line() + gave_up +
                (error_line ? ": the index cannot be opened: Permission denied\n" : "\n"));
  // The run was where the row puts it when the start gave up.
  EXPECT_THAT(read_text(err_log()),
              ::testing::EndsWith(error_line ? "Loading the index...\n"
                                             : "Downloading Lumetra MCP runtime 4.7.0...\n"));
  EXPECT_EQ(supervisors_of(install()).size(), 1U) << "the service it started works on";
}

// The service asked to stop by a signal (as the session's end or systemd stops it): a runtime
// that ignores its own stop request is killed after the grace, and the log says so.
void ServiceTruthTest::stop_by_signal(bool ignored) {
  write_faults(faults_file(), {{"ignore_sigterm", ignored}});
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS"] = "1000";
  const RunResult started = run(start);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  const std::vector<int> tree = remember_tree(*pid);
  ASSERT_TRUE(send_signal(*pid, SIGTERM));
  ASSERT_TRUE(eventually([&] { return all_gone(tree); }, k_event_wait));
  const std::string log = read_text(err_log());
  const std::string killed =
      "Lumetra MCP runtime did not end within 1000 ms of the stop request; it was killed.\n";
  if (ignored) {
    EXPECT_THAT(log, HasSubstr(killed + "Lumetra MCP service ended: a shutdown was asked for.\n"))
        << log;
  } else {
    EXPECT_THAT(log, ::testing::Not(HasSubstr("it was killed"))) << log;
    EXPECT_THAT(log, HasSubstr("Lumetra MCP service ended: a shutdown was asked for.\n")) << log;
  }
  const auto stops = read_events(events_file(), "signal");
  ASSERT_FALSE(stops.empty()) << "the runtime was asked to stop";
  EXPECT_EQ(stops.front().value("name", ""), "SIGTERM");
}

TEST_P(ServiceTruthTest, ControlCommandsTellWhatHappened) {
  fs::create_directories(burrito());
  switch (GetParam().scenario) {
  case Scenario::TwoInstallsTogether:
    two_installs_together();
    break;
  case Scenario::SecondPort:
    second_port();
    break;
  case Scenario::PageRestart:
    page_restart();
    break;
  case Scenario::ShortPortFlag:
    short_port_flag();
    break;
  case Scenario::TimedOutOnProgress:
  case Scenario::TimedOutOnError:
    timed_out_start(GetParam().scenario == Scenario::TimedOutOnError);
    break;
  case Scenario::StopObeyed:
  case Scenario::StopIgnored:
    stop_by_signal(GetParam().scenario == Scenario::StopIgnored);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceTruthTest,
                         ::testing::Values(Row{"TwoInstallsTogether",
                                               Scenario::TwoInstallsTogether},
                                           Row{"SecondPort", Scenario::SecondPort},
                                           Row{"PageRestart", Scenario::PageRestart},
                                           Row{"ShortPortFlag", Scenario::ShortPortFlag},
                                           Row{"TimedOutOnProgress", Scenario::TimedOutOnProgress},
                                           Row{"TimedOutOnError", Scenario::TimedOutOnError},
                                           Row{"StopObeyed", Scenario::StopObeyed},
                                           Row{"StopIgnored", Scenario::StopIgnored}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace lumetra::test
