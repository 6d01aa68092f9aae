// The service of one install: the commands of another install on the same port never reach
// it, and the commands of its own install find it in every state it passes through (in
// restart back-off without its pid file, shutting down, its keeper killed).
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "platform/process.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

enum class Scenario { AnotherInstall, KeeperKilled, StartDuringShutdown, StopInBackoff };

struct Row {
  const char* name;
  Scenario scenario;
};

class InstallServiceTest : public ServiceControlTest, public ::testing::WithParamInterface<Row> {
protected:
  // The service started by `start`, with the pids of its tree (a daemon that left the tree
  // included) remembered for the teardown.
  platform::Pid start_service(const Env& extra = {}) {
    RunOptions started_options = options({"start"});
    for (const auto& [name, value] : extra) {
      started_options.env[name] = value;
    }
    const RunResult started = run(started_options);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    const auto pid = service_pid();
    EXPECT_TRUE(pid.has_value());
    if (pid) {
      (void)remember_tree(*pid);
    }
    return pid.value_or(0);
  }
  std::size_t events_named(std::string_view name, std::string_view detail = {}) const {
    std::size_t count = 0;
    for (const json& event : read_events(events_file())) {
      count += event.value("event", "") == name &&
               (detail.empty() || event.value("name", event.value("reason", "")) == detail);
    }
    return count;
  }
  ordered_json status_json() { return ordered_json::parse(run({"status", "--json"}).out); }

  // What runs afterwards: one supervisor of this install, `pid`, its runtime answering.
  void expect_one_service(platform::Pid pid) {
    EXPECT_TRUE(eventually([&] { return supervisors_of(install()) == std::set{pid}; }, 10s))
        << fmt::format("supervisors: {}", supervisors_of(install()).size());
    EXPECT_TRUE(eventually([&] { return healthy(); }, k_event_wait));
    EXPECT_EQ(service_pid(), pid);
  }
  // `stop` ends the service of this install: nothing of it runs and nothing answers.
  void expect_stop_ends_all(platform::Pid pid) {
    const std::vector<int> tree = remember_tree(pid);
    const RunResult stopped = run({"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
    EXPECT_TRUE(eventually([&] { return all_gone(tree); }, 5s));
    EXPECT_TRUE(supervisors_of(install()).empty());
    EXPECT_FALSE(healthy());
  }

  void another_install();
  void keeper_killed();
  void start_during_shutdown();
  void stop_in_backoff();
};

// Another install (its own home and install folder, nothing installed) on the same port: its
// `status` shows the service as external, its `start` starts nothing and its `stop` ends
// nothing; this install's service and its files are left as they were.
void InstallServiceTest::another_install() {
  const platform::Pid pid = start_service();
  const PrivateInstall other(m_temp.path() / "other");
  const auto run_other = [&](std::vector<std::string> args) {
    return run_lumetra({.args = std::move(args),
                        .env = other.env({{"LUMETRA_PORT", std::to_string(m_port)}}),
                        .timeout = 90s});
  };

  const RunResult status = run_other({"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const ordered_json report = ordered_json::parse(status.out);
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], nullptr) << "another install's supervisor is no pid of this one";
  EXPECT_THAT(run_other({"status"}).out, HasSubstr("(external process)"));

  const RunResult started = run_other({"start"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out,
            fmt::format("✔ Lumetra MCP already running on port {} — (external process)\n", m_port));

  const RunResult stopped = run_other({"stop"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err,
            fmt::format("lumetra-mcp: failed to stop Lumetra MCP: port {} is served by the Lumetra "
                        "MCP service of another install — PID {} (external process)\n",
                        m_port, pid));

  EXPECT_TRUE(supervisors_of(other.install()).empty());
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port));
  expect_one_service(pid);
  expect_stop_ends_all(pid);
}

// A SIGKILL of the keeper, with a runtime that daemonised itself out of its session: the
// daemon goes with the keeper, and the supervisor starts its runtime again on the port.
void InstallServiceTest::keeper_killed() {
  write_faults(faults_file(), {{"shape", "setsid_daemon"}});
  // The update worker checks the channel as soon as the runtime passed its validation: its
  // request after the start's own is the sign that the service watches a validated runtime.
  const platform::Pid pid = start_service({{"LUMETRA_MCP_AUTO_UPDATE", "1"}});
  const auto signature_requests = [&] {
    return std::ranges::count(m_site.host().paths(), ReleaseSite::path("manifest.sig"));
  };
  ASSERT_TRUE(eventually([&] { return signature_requests() >= 2; }, k_event_wait));
  const std::vector<int> first = remember_tree(pid);
  std::optional<int> keeper;
  for (const int below : process_tree(pid)) {
    const auto handle = platform::ProcessHandle::open(below);
    if (handle && handle->parent() == pid && is_service(below)) {
      keeper = below;
    }
  }
  ASSERT_TRUE(keeper.has_value());
  const std::size_t listened = events_named("listening");
  ASSERT_TRUE(send_signal(*keeper, SIGKILL));

  std::vector<int> old_tree;
  for (const int member : first) {
    if (member != pid) {
      old_tree.push_back(member);
    }
  }
  EXPECT_TRUE(eventually([&] { return all_gone(old_tree); }, 10s))
      << "the daemon outlived its keeper";
  ASSERT_TRUE(eventually([&] { return events_named("listening") > listened; }, k_event_wait))
      << "the runtime was not started again on its port";
  expect_one_service(pid);
  expect_stop_ends_all(pid);
}

// `start` while the service shuts down (its runtime ignores SIGTERM and is given its grace):
// the stopping service is not running; `start` waits for its end and starts a new one.
void InstallServiceTest::start_during_shutdown() {
  write_faults(faults_file(), {{"ignore_sigterm", true}});
  const Env grace{{"LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS", "4000"}};
  const platform::Pid pid = start_service(grace);
  ASSERT_TRUE(send_signal(pid, SIGTERM));
  ASSERT_TRUE(eventually([&] { return events_named("signal", "SIGTERM") == 1; }, 10s));

  RunOptions again = options({"start"});
  again.env.insert(grace.begin(), grace.end());
  const RunResult started = run(again);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  const auto next = service_pid();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, pid);
  EXPECT_EQ(started.out, running_line(*next));
  EXPECT_THAT(started.err,
              HasSubstr(fmt::format("Lumetra MCP is stopping — PID {}; waiting for its end", pid)));
  EXPECT_TRUE(all_gone({pid}));
  expect_one_service(*next);
  expect_stop_ends_all(*next);
}

// The pid file lost while the supervisor waits out a restart delay: `status` and `stop` find
// the supervisor of this install though nothing listens on its port.
void InstallServiceTest::stop_in_backoff() {
  // Healthy first (and seen so by `start`), then a crash and a long delay.
  write_faults(faults_file(), {{"crash_after_ready_ms", 5000}, {"crash_exit_code", 3}});
  const platform::Pid pid = start_service({{"LUMETRA_MCP_TEST_BACKOFF_BASE_MS", "600000"}});
  ASSERT_TRUE(
      eventually([&] { return events_named("exit", "crash after ready") == 1; }, k_event_wait));
  ASSERT_TRUE(eventually([&] { return !healthy(); }, 10s));
  fs::remove(install() / "lumetra.pid");

  const ordered_json report = status_json();
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], pid);
  expect_stop_ends_all(pid);
}

TEST_P(InstallServiceTest, CommandsReachTheServiceOfThisInstallAlone) {
  fs::create_directories(burrito());
  switch (GetParam().scenario) {
  case Scenario::AnotherInstall:
    another_install();
    break;
  case Scenario::KeeperKilled:
    keeper_killed();
    break;
  case Scenario::StartDuringShutdown:
    start_during_shutdown();
    break;
  case Scenario::StopInBackoff:
    stop_in_backoff();
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallServiceTest,
                         ::testing::Values(Row{"AnotherInstall", Scenario::AnotherInstall},
                                           Row{"KeeperKilled", Scenario::KeeperKilled},
                                           Row{"StartDuringShutdown",
                                               Scenario::StartDuringShutdown},
                                           Row{"StopInBackoff", Scenario::StopInBackoff}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace lumetra::test
