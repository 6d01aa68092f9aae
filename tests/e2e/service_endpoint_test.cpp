// Every command and the dashboard reach this install's service where it runs, whatever port a
// caller would work out for itself: a dashboard started before the service moved, the page's
// Stop and Start, a dashboard given another LUMETRA_PORT, the install folder or one of its
// files removed by hand, LUMETRA_PORT naming another port. A start says the service runs only
// once its supervisor's validation passed, waits for a service of this install that is still
// starting or restarting, and the logon's start of the autostart unit starts this install.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/served_dashboard.hpp"
#include "support/standin_runtime.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Scenario {
  DashboardBeforeMove,
  PageStopAndStart,
  DashboardGivenAnotherPort,
  InstallFolderRemoved,
  PidFileRemoved,
  PortFileRemoved,
  EnvironmentNamesAnotherPort,
  RuntimeKilledOnReturn,
  RuntimeFailsValidation,
  StartAfterInterruptedStart,
  StartWhileRestartingAfterCrash,
  LogonStartOfTheUnit,
  PortZeroFromEnvironment,
  PortFileUnwritable,
  OtherProcessesLeftUnread,
};

struct Row {
  const char* name;
  Scenario scenario;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// The words of a unit's command line as systemd reads them: blanks between words, double
// quotes around one, `\` escaping the next character inside them, `%%` and `$$` for `%`, `$`.
std::vector<std::string> unit_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
      word += c;
      ++i;
    } else if (c == ' ' && !quoted) {
      if (any || !word.empty()) {
        words.push_back(std::exchange(word, {}));
      }
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) {
    words.push_back(word);
  }
  return words;
}

// The values of the unit's lines that begin with `key=`, in order.
std::vector<std::string> unit_values(const std::string& unit, std::string_view key) {
  std::vector<std::string> values;
  std::size_t at = 0;
  while (at < unit.size()) {
    const std::size_t end = std::min(unit.find('\n', at), unit.size());
    const std::string_view line(unit.data() + at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      values.emplace_back(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return values;
}

class ServiceEndpointTest : public ServiceControlTest, public ::testing::WithParamInterface<Row> {
protected:
  // A command without LUMETRA_PORT: the port is the one the service was started on.
  RunOptions plain(std::vector<std::string> args, const Env& extra = {}) const {
    RunOptions run_options = options(std::move(args));
    run_options.env.erase("LUMETRA_PORT");
    for (const auto& [name, value] : extra) {
      run_options.env[name] = value;
    }
    return run_options;
  }

  // `start --port <m_port>` without LUMETRA_PORT; the service's pid.
  platform::Pid start_on_port(const Env& extra = {}) {
    const RunResult started = run(plain({"start", "--port", std::to_string(m_port)}, extra));
    EXPECT_EQ(started.exit_code, 0) << started.err;
    const auto pid = service_pid();
    EXPECT_TRUE(pid.has_value());
    if (pid) {
      (void)remember_tree(*pid);
    }
    return pid.value_or(0);
  }

  json status_report(const Env& extra = {}) {
    const RunResult status = run(plain({"status", "--json"}, extra));
    EXPECT_EQ(status.exit_code, 0) << status.err;
    return json::parse(status.out, nullptr, false);
  }

  static void expect_health_answer(ServedDashboard& dashboard) {
    const auto health = dashboard.client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << health->body;
  }

  // Every reader asks where the service `pid` runs and reaches it on m_port: `status`,
  // `repos list`, `setup ides configure`, the bare run at a terminal and the dashboard.
  void expect_every_reader_reaches(platform::Pid pid, const Env& extra = {}) {
    const json report = status_report(extra);
    EXPECT_EQ(report["running"], true);
    EXPECT_EQ(report["pid"], pid);
    EXPECT_EQ(report["port"], m_port);

    const RunResult repos = run(plain({"repos", "list"}, extra));
    EXPECT_EQ(repos.exit_code, 0) << repos.err;
    EXPECT_THAT(repos.out, HasSubstr("No repositories registered."));

    fs::create_directories(home() / ".cursor");
    const RunResult setup = run(plain({"setup", "ides", "configure", "cursor"}, extra));
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
    EXPECT_THAT(read_text(home() / ".cursor" / "mcp.json"),
                HasSubstr(fmt::format("\"http://127.0.0.1:{}\"", m_port)));

    RunOptions bare = plain({}, extra);
    bare.input = "n\n";
    const RunResult shown = run_in_pty(lumetra_binary(), bare);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("running"));
    EXPECT_THAT(shown.out, Not(HasSubstr("Start it now?")));

    ServedDashboard dashboard(plain({}, extra), 30s);
    ASSERT_TRUE(dashboard.wait_until_ready());
    expect_health_answer(dashboard);
  }

  // The runtime on m_port reports itself ready (a 200 answer may still say "starting").
  bool ready() const {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.deadline = 2s;
    const auto response = net::http_get(request);
    return response && response->status == 200 &&
           json::parse(response->body, nullptr, false).value("status", "") == "ready";
  }

  bool alive(platform::Pid pid) const {
    return is_service(pid) && !all_gone({static_cast<int>(pid)});
  }

  void dashboard_before_move();
  void page_stop_and_start();
  void dashboard_given_another_port();
  void file_removed(const fs::path& path);
  void environment_names_another_port();
  void runtime_killed_on_return();
  void runtime_fails_validation();
  void start_after_interrupted_start();
  void start_while_restarting_after_crash();
  void logon_start_of_the_unit();
  void port_zero_from_environment();
  void port_file_unwritable();
  void other_processes_left_unread();
};

// The dashboard started while nothing ran, then `start --port P`: it reaches P.
void ServiceEndpointTest::dashboard_before_move() {
  ServedDashboard dashboard(plain({}), 30s);
  ASSERT_TRUE(dashboard.wait_until_ready());
  const platform::Pid pid = start_on_port();
  expect_health_answer(dashboard);
  const auto service = dashboard.client().Get("/api/service");
  ASSERT_TRUE(service);
  const json answer = json::parse(service->body);
  EXPECT_EQ(answer["status"], "running");
  EXPECT_EQ(answer["pid"], pid);
}

// After `start --port P`, the page's Stop and then its Start: the service comes back on P,
// where it last ran.
void ServiceEndpointTest::page_stop_and_start() {
  (void)start_on_port();
  ServedDashboard dashboard(plain({}), 90s);
  ASSERT_TRUE(dashboard.wait_until_ready());
  const auto stopped = dashboard.client().Post("/api/service/stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  const auto started = dashboard.client().Post("/api/service/start");
  remember_service();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  (void)remember_tree(*pid);
  EXPECT_TRUE(healthy()) << "the service did not come back on port " << m_port;
  const json report = status_report();
  EXPECT_EQ(report["port"], m_port);
  EXPECT_EQ(report["pid"], *pid);
  expect_health_answer(dashboard);
}

// A dashboard given LUMETRA_PORT naming a port where nothing runs, as the desktop program
// hands it one, while the service runs on P: it reaches P.
void ServiceEndpointTest::dashboard_given_another_port() {
  (void)start_on_port();
  ServedDashboard dashboard(plain({}, {{"LUMETRA_PORT", std::to_string(free_port())}}), 30s);
  ASSERT_TRUE(dashboard.wait_until_ready());
  expect_health_answer(dashboard);
}

// A file of the install removed by hand (or the whole folder) while the service runs.
void ServiceEndpointTest::file_removed(const fs::path& path) {
  const platform::Pid pid = start_on_port();
  ASSERT_NE(pid, 0);
  fs::remove_all(path);
  expect_every_reader_reaches(pid);
}

// LUMETRA_PORT names Q for every command and the service was started with `--port P`: one
// rule answers them all, the port the service runs on.
void ServiceEndpointTest::environment_names_another_port() {
  const Env elsewhere{{"LUMETRA_PORT", std::to_string(free_port())}};
  const platform::Pid pid = start_on_port(elsewhere);
  ASSERT_NE(pid, 0);
  expect_every_reader_reaches(pid, elsewhere);
}

// The runtime killed the moment `start` says the service runs: the supervisor had validated
// it, so it starts another.
void ServiceEndpointTest::runtime_killed_on_return() {
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_TEST_BACKOFF_BASE_MS"] = "100";
  const RunResult started = run(start);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto runtimes = started_pids(events_file());
  ASSERT_EQ(runtimes.size(), 1U);
  ASSERT_TRUE(send_signal(runtimes.front(), SIGKILL));
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  const auto back = [&] { return started_pids(events_file()).size() == 2 && healthy(); };
  ASSERT_TRUE(eventually([&] { return back() || !alive(*pid); }, k_event_wait));
  remember_service();
  EXPECT_TRUE(alive(*pid)) << read_text(install() / "logs" / "stderr.log");
  EXPECT_TRUE(back());
}

// A runtime that answers ready as another version: the supervisor's validation refuses it,
// and the start fails with the supervisor's cause instead of saying it runs.
void ServiceEndpointTest::runtime_fails_validation() {
  write_faults(faults_file(), {{"version", "9.9.9"}});
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS"] = "2";
  const RunResult started = run(start);
  EXPECT_EQ(started.exit_code, 1) << started.out;
  EXPECT_EQ(started.out, "");
  EXPECT_THAT(started.err, HasSubstr("lumetra-mcp: Lumetra MCP ended before it became healthy"));
  EXPECT_THAT(started.err, HasSubstr("health contract mismatch"));
  EXPECT_THAT(started.err, HasSubstr("version=9.9.9"));
}

// The first start stopped with Ctrl-C while its service still starts: the next start says
// what the service is doing and waits for its verdict.
void ServiceEndpointTest::start_after_interrupted_start() {
  const fs::path go_on = m_temp.path() / "ready";
  write_faults(faults_file(), {{"ready_when_exists", go_on.string()}});
  BackgroundProcess first(lumetra_binary(), options({"start"}));
  ASSERT_TRUE(eventually([&] { return !started_pids(events_file()).empty(); }, k_event_wait));
  remember_service();
  ASSERT_TRUE(send_signal(first.pid(), SIGINT));
  EXPECT_EQ(first.wait(30s), -1);
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());

  RunOptions again = options({"start"});
  again.stderr_file = m_temp.path() / "second-start.err";
  BackgroundProcess second(lumetra_binary(), again);
  const std::string waiting = fmt::format("Lumetra MCP is starting — PID {}; waiting for it", *pid);
  const bool said = eventually(
      [&] { return read_text(again.stderr_file).find(waiting) != std::string::npos; }, 30s);
  EXPECT_TRUE(said) << read_text(again.stderr_file);
  EXPECT_FALSE(ready());
  m_temp.write("ready", "");
  EXPECT_TRUE(second.wait_for_line(running_line(*pid).substr(0, running_line(*pid).size() - 1),
                                   k_event_wait));
  EXPECT_EQ(second.wait(k_event_wait), 0) << read_text(again.stderr_file);
  EXPECT_TRUE(ready());
}

// A start while the service waits out the delay before it restarts its crashed runtime: it
// says so and waits for the restarted runtime's verdict.
void ServiceEndpointTest::start_while_restarting_after_crash() {
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_TEST_BACKOFF_BASE_MS"] = "8000";
  ASSERT_EQ(run(start).exit_code, 0);
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  const auto runtimes = started_pids(events_file());
  ASSERT_EQ(runtimes.size(), 1U);
  ASSERT_TRUE(send_signal(runtimes.front(), SIGKILL));
  ASSERT_TRUE(eventually([&] { return !ready(); }, k_event_wait));

  const RunResult again = run({"start"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.err,
              HasSubstr(fmt::format("Lumetra MCP is restarting after a crash — PID {}; waiting "
                                    "for it",
                                    *pid)));
  EXPECT_EQ(again.out, running_line(*pid));
  EXPECT_TRUE(ready());
  EXPECT_EQ(started_pids(events_file()).size(), 2U);
}

// `autostart enable` of a private install, its unit then started as the logon starts it: with
// the unit's own command line and variables, without the shell's. It starts this install's
// service, and the status panel says the port the unit starts it on.
void ServiceEndpointTest::logon_start_of_the_unit() {
  const fs::path bin = m_temp.path() / "bin";
  const fs::path units = home() / ".config" / "systemd" / "user";
  m_temp.write("bin/systemctl",
               fmt::format("#!/bin/sh\nd='{}'\nmkdir -p \"$d/default.target.wants\" && "
                           "ln -sf \"$d/$3\" \"$d/default.target.wants/$3\"\n",
                           units.string()));
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const Env shell{{"PATH", bin.string() + ":/usr/bin:/bin"},
                  {"XDG_CONFIG_HOME", (home() / ".config").string()}};
  const RunResult enabled =
      run(plain({"autostart", "enable", "--port", std::to_string(m_port)}, shell));
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  const std::string unit = read_text(units / "lumetra-mcp.service");
  const std::vector<std::string> exec = unit_values(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1U) << unit;
  const std::vector<std::string> words = unit_words(exec.front());
  ASSERT_GE(words.size(), 2U) << unit;

  // The logon's environment: the user's session, without what this shell set for the install.
  RunOptions logon = plain({words.begin() + 1, words.end()}, shell);
  logon.env.erase("LUMETRA_MCP_INSTALL_DIR");
  logon.unset = {"LUMETRA_MCP_INSTALL_DIR", "LUMETRA_PORT"};
  for (const std::string& value : unit_values(unit, "Environment")) {
    for (const std::string& assignment : unit_words(value)) {
      const std::size_t equals = assignment.find('=');
      ASSERT_NE(equals, std::string::npos) << unit;
      logon.env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
  }
  const RunResult started = run_process(words.front(), logon);
  remember_service();
  const fs::path elsewhere = home() / ".lumetra-mcp";
  if (const auto stray = platform::read_file(elsewhere / "lumetra.pid", 32)) {
    remember(static_cast<platform::Pid>(std::stol(*stray)));
  }
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_FALSE(fs::exists(elsewhere / "lumetra.pid")) << "a second install was started";
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value()) << unit;
  const json report = status_report();
  EXPECT_EQ(report["pid"], *pid);
  EXPECT_EQ(report["port"], m_port);

  const RunResult panel = run(plain({"status"}, shell));
  EXPECT_THAT(panel.out,
              HasSubstr(fmt::format("  Autostart  ✔  systemd · starts on port {}\n", m_port)));
}

// LUMETRA_PORT=0 names no port to listen on: the start says where the 0 came from.
void ServiceEndpointTest::port_zero_from_environment() {
  RunOptions start = options({"start"});
  start.env["LUMETRA_PORT"] = "0";
  const RunResult started = run(start);
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, "lumetra-mcp: failed to start Lumetra MCP: LUMETRA_PORT is 0, which is "
                         "no port to listen on; set it to a port from 1 to 65535 or name one "
                         "with `--port`\n");
  EXPECT_EQ(runtime_starts(), 0U);
}

// The port file cannot be written (a folder holds its name): the start fails, saying so.
void ServiceEndpointTest::port_file_unwritable() {
  fs::create_directories(install() / "lumetra.port");
  const RunResult started = run({"start"});
  EXPECT_EQ(started.exit_code, 1) << started.out;
  EXPECT_EQ(started.out, "");
  EXPECT_THAT(started.err,
              HasSubstr(fmt::format("failed to write {}", (install() / "lumetra.port").string())));
  EXPECT_FALSE(healthy());
}

// What `args` looked at, run with the library that notes it: the processes whose /proc folder
// it read, and how often it opened the kernel's pid ceiling.
struct Looks {
  std::set<long> pids;
  int pid_max = 0;
};

// Finding this install's service, or finding that none runs, asks the kernel for the holders
// of a folder mark and the pid file's process, and reads the pid ceiling once: the machine's
// other processes are never looked at one by one, whether or not the pid file is there.
void ServiceEndpointTest::other_processes_left_unread() {
  constexpr int k_others = 300;
  std::vector<std::unique_ptr<BackgroundProcess>> others;
  for (int i = 0; i < k_others; ++i) {
    others.push_back(
        std::make_unique<BackgroundProcess>("/bin/sleep", RunOptions{.args = {"600"}}));
  }
  const auto looks_of = [&](const std::string& what, std::vector<std::string> args) {
    const fs::path record = m_temp.path() / fmt::format("looks-{}.txt", what);
    RunOptions run_options = plain(std::move(args));
    run_options.env["LD_PRELOAD"] = LUMETRA_PROC_LOOKS_LIBRARY;
    run_options.env["LUMETRA_TEST_PROC_LOOKS"] = record.string();
    const RunResult result = run(run_options);
    EXPECT_EQ(result.exit_code, 0) << what << ": " << result.err;
    Looks looks;
    std::istringstream lines(read_text(record));
    for (std::string line; std::getline(lines, line);) {
      if (line == "pid_max") {
        ++looks.pid_max;
      } else if (line.starts_with("pid ")) {
        looks.pids.insert(std::stol(line.substr(4)));
      }
    }
    return looks;
  };
  const auto expect_unread = [&](const std::string& what, const Looks& looks) {
    int read = 0;
    for (const auto& other : others) {
      read += looks.pids.contains(other->pid()) ? 1 : 0;
    }
    EXPECT_EQ(read, 0) << what << ": " << read << " of the " << k_others
                       << " other processes were looked at";
    EXPECT_LE(looks.pid_max, 1) << what;
  };

  expect_unread("nothing running", looks_of("stopped", {"status", "--json"}));
  const platform::Pid pid = start_on_port();
  fs::remove(install() / "lumetra.pid");
  const Looks running = looks_of("running", {"status", "--json"});
  expect_unread("service without its pid file", running);
  EXPECT_TRUE(running.pids.contains(pid)) << "the service itself was looked at";
  EXPECT_EQ(status_report()["pid"], pid);
}

TEST_P(ServiceEndpointTest, EveryCallerReachesTheServiceWhereItRuns) {
  fs::create_directories(burrito());
  switch (GetParam().scenario) {
  case Scenario::DashboardBeforeMove:
    dashboard_before_move();
    break;
  case Scenario::PageStopAndStart:
    page_stop_and_start();
    break;
  case Scenario::DashboardGivenAnotherPort:
    dashboard_given_another_port();
    break;
  case Scenario::InstallFolderRemoved:
    file_removed(install());
    break;
  case Scenario::PidFileRemoved:
    file_removed(install() / "lumetra.pid");
    break;
  case Scenario::PortFileRemoved:
    file_removed(install() / "lumetra.port");
    break;
  case Scenario::EnvironmentNamesAnotherPort:
    environment_names_another_port();
    break;
  case Scenario::RuntimeKilledOnReturn:
    runtime_killed_on_return();
    break;
  case Scenario::RuntimeFailsValidation:
    runtime_fails_validation();
    break;
  case Scenario::StartAfterInterruptedStart:
    start_after_interrupted_start();
    break;
  case Scenario::StartWhileRestartingAfterCrash:
    start_while_restarting_after_crash();
    break;
  case Scenario::LogonStartOfTheUnit:
    logon_start_of_the_unit();
    break;
  case Scenario::PortZeroFromEnvironment:
    port_zero_from_environment();
    break;
  case Scenario::PortFileUnwritable:
    port_file_unwritable();
    break;
  case Scenario::OtherProcessesLeftUnread:
    other_processes_left_unread();
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceEndpointTest,
    ::testing::Values(Row{"DashboardBeforeMove", Scenario::DashboardBeforeMove},
                      Row{"PageStopAndStart", Scenario::PageStopAndStart},
                      Row{"DashboardGivenAnotherPort", Scenario::DashboardGivenAnotherPort},
                      Row{"InstallFolderRemoved", Scenario::InstallFolderRemoved},
                      Row{"PidFileRemoved", Scenario::PidFileRemoved},
                      Row{"PortFileRemoved", Scenario::PortFileRemoved},
                      Row{"EnvironmentNamesAnotherPort", Scenario::EnvironmentNamesAnotherPort},
                      Row{"RuntimeKilledOnReturn", Scenario::RuntimeKilledOnReturn},
                      Row{"RuntimeFailsValidation", Scenario::RuntimeFailsValidation},
                      Row{"StartAfterInterruptedStart", Scenario::StartAfterInterruptedStart},
                      Row{"StartWhileRestartingAfterCrash",
                          Scenario::StartWhileRestartingAfterCrash},
                      Row{"LogonStartOfTheUnit", Scenario::LogonStartOfTheUnit},
                      Row{"PortZeroFromEnvironment", Scenario::PortZeroFromEnvironment},
                      Row{"PortFileUnwritable", Scenario::PortFileUnwritable},
                      Row{"OtherProcessesLeftUnread", Scenario::OtherProcessesLeftUnread}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace lumetra::test
