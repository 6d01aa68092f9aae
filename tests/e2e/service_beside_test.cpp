// Commands beside other runs of the program, and several at once: whatever else runs, one
// service results, the service files name it, and every message names the one that serves.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Another run of the program beside the background service: an editor's run over its
// standard streams, a foreground `serve` on the service's port, a run entered by runtime
// flags on a port of its own. None of them takes the service files, so `status`, `restart`
// and `stop` keep addressing the background service; with no usable pid file, `stop` finds
// the service behind the port. The foreground `serve` refuses at once, naming the service.
struct Intruder {
  const char* name;
  bool runs_beside; // false: it refuses to start
};

class BesideTheServiceTest : public ServiceControlTest,
                             public ::testing::WithParamInterface<Intruder> {};

TEST_P(BesideTheServiceTest, CommandsAddressTheBackgroundService) {
  const Intruder& intruder = GetParam();
  fs::create_directories(burrito());
  ASSERT_EQ(run({"start"}).exit_code, 0);
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());

  const std::uint16_t own_port = free_port();
  const std::map<std::string, std::vector<std::string>> args{
      {"stdio", {}},
      {"serve", {"serve", "--http", "--port", std::to_string(m_port)}},
      {"flags", {"--http", "--port", std::to_string(own_port)}}};
  RunOptions run_options = options(args.at(intruder.name));
  run_options.open_input = true;
  run_options.stderr_file = m_temp.path() / "intruder.err";
  BackgroundProcess other(lumetra_binary(), run_options);
  remember(other.pid());
  if (intruder.runs_beside) {
    ASSERT_TRUE(eventually([&] { return runtime_starts() == 2; }, k_event_wait));
    remember_service();
  } else {
    EXPECT_EQ(other.wait(10s), 1) << "refused at once";
    EXPECT_EQ(read_text(run_options.stderr_file),
              fmt::format("lumetra-mcp: port {} is already served by Lumetra MCP — PID {}\n",
                          m_port, *pid));
    EXPECT_EQ(runtime_starts(), 1u) << "no runtime was started";
  }
  EXPECT_EQ(service_pid(), pid);
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port));

  const ordered_json report = ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], *pid);

  const RunResult restarted = run({"restart"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  const auto new_pid = service_pid();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(*new_pid, *pid);
  EXPECT_FALSE(is_service(*pid));
  EXPECT_EQ(restarted.out,
            "✔ Lumetra MCP stopped.\n" + running_line(*new_pid) + "✔ Lumetra MCP restarted.\n");

  // A pid file lost as an editor's run used to lose it: the service is found by its port.
  fs::remove(install() / "lumetra.pid");
  const ordered_json lost = ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(lost["running"], true);
  EXPECT_EQ(lost["pid"], *new_pid);
  const RunResult stopped = run({"stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
  EXPECT_FALSE(is_service(*new_pid));
  EXPECT_FALSE(healthy());
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port))
      << "the port file stays, for the next start";

  if (intruder.runs_beside) {
    EXPECT_EQ(other.wait(0ms), -1) << "the other run is left alone";
  }
  if (std::string(intruder.name) == "flags") {
    // A run entered by runtime flags is a supervisor of ours: a stop on its port ends it.
    const RunResult flags_stopped = run({"stop", "--port", std::to_string(own_port)});
    EXPECT_EQ(flags_stopped.out, "✔ Lumetra MCP stopped.\n") << flags_stopped.err;
    EXPECT_EQ(other.wait(10s), -1);
    // Its keeper ends right after it.
    EXPECT_TRUE(eventually([&] { return supervisors_of(install()).empty(); }, 10s));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, BesideTheServiceTest,
                         ::testing::Values(Intruder{"stdio", true}, Intruder{"serve", false},
                                           Intruder{"flags", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Commands run at the same moment: five `start` on a clean install, three `restart` of a
// running service. One supervisor and one runtime result, the pid file names that
// supervisor and every command's output names it.
struct Concurrent {
  const char* name;
  const char* command;
  bool started_first;
  std::size_t runtime_starts;
  std::size_t count;
};

// How many processes wait to lock the file at `path`, as /proc/locks lists them.
std::size_t lock_waiters(const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) {
    return 0;
  }
  const std::string inode = fmt::format(":{} ", file.st_ino);
  std::ifstream locks("/proc/locks");
  std::size_t waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    waiting += line.find("->") != std::string::npos && line.find(inode) != std::string::npos;
  }
  return waiting;
}

class ConcurrentControlTest : public ServiceControlTest,
                              public ::testing::WithParamInterface<Concurrent> {};

TEST_P(ConcurrentControlTest, LeaveOneServiceThatEveryMessageNames) {
  const Concurrent& row = GetParam();
  fs::create_directories(burrito());
  if (row.started_first) {
    ASSERT_EQ(run({"start"}).exit_code, 0);
  }
  std::vector<RunResult> results(row.count);
  {
    // Every command is under way before any can act: the test holds the control lock until
    // all of them wait for it, so each was asked before whatever service they leave started.
    // (Launched one by one on a loaded machine, a late restart would rightly restart the
    // service an early one had just started.) The lock goes before the threads are joined.
    std::vector<std::jthread> threads;
    fs::create_directories(install());
    auto held = platform::FileLock::open(install() / "lumetra.lock");
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(held->lock().has_value());
    for (RunResult& result : results) {
      threads.emplace_back([&] { result = run_lumetra(options({row.command})); });
    }
    ASSERT_TRUE(eventually([&] { return lock_waiters(install() / "lumetra.lock") == row.count; },
                           k_event_wait))
        << lock_waiters(install() / "lumetra.lock") << " of " << row.count << " wait for the lock";
  }
  remember_service();
  for (const platform::Pid pid : supervisors_of(install())) {
    remember(pid);
  }
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  // The keeper of a stopped service may outlive it by a moment.
  EXPECT_TRUE(
      eventually([&] { return supervisors_of(install()) == std::set<platform::Pid>{*pid}; }, 5s));
  EXPECT_EQ(runtime_starts(), row.runtime_starts);
  for (const RunResult& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(fmt::format("PID {}", *pid)));
  }
  EXPECT_TRUE(healthy());
}

INSTANTIATE_TEST_SUITE_P(AtOnce, ConcurrentControlTest,
                         ::testing::Values(Concurrent{"FiveStarts", "start", false, 1, 5},
                                           Concurrent{"ThreeRestarts", "restart", true, 2, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

// A service that ends before its runtime becomes healthy: `start` sees it at once and fails
// with the last error line of that run's log, instead of waiting out the minute.
struct EndedService {
  const char* name;
  std::string cause; // in the failure line
};

class StartOfAnEndedServiceTest : public ServiceControlTest,
                                  public ::testing::WithParamInterface<EndedService> {
protected:
  void arrange(const std::string& name) {
    if (name == "NoChannel") {
      m_env["LUMETRA_MCP_BASE_URL"] = fmt::format("http://127.0.0.1:{}", free_port());
    } else if (name == "UnreadableState") {
      m_temp.write("data/lumetra-mcp/update/state.json", "{\"schema_version\": ");
    } else {
      write_faults(faults_file(), {{"exit_code", 3}});
    }
  }
  Env m_env;
};

TEST_P(StartOfAnEndedServiceTest, FailsAtOnceWithTheCause) {
  const EndedService& row = GetParam();
  fs::create_directories(burrito());
  m_temp.write("install/logs/stderr.log", "lumetra-mcp: an error of an earlier run\n");
  arrange(row.name);
  RunOptions start = options({"start"});
  for (const auto& [name, value] : m_env) {
    start.env[name] = value;
  }
  const auto began = std::chrono::steady_clock::now();
  const RunResult started = run(start);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  const std::string prefix =
      starting_line() + "lumetra-mcp: Lumetra MCP ended before it became healthy: ";
  ASSERT_THAT(started.err, StartsWith(prefix));
  EXPECT_THAT(started.err, HasSubstr(row.cause));
  // The cause is the run's own last error line in its log.
  const std::string log = read_text(install() / "logs" / "stderr.log");
  const std::string cause = started.err.substr(prefix.size());
  EXPECT_THAT(log, ::testing::EndsWith("lumetra-mcp: " + cause));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartOfAnEndedServiceTest,
    ::testing::Values(EndedService{"NoChannel", "failed to"},
                      EndedService{"UnreadableState", "runtime update state is not valid JSON"},
                      EndedService{"RuntimeExitsAtOnce",
                                   "runtime exited before becoming healthy: exit code: 3"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace lumetra::test
