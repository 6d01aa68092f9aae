// `start`, `status`, `restart` and `stop` end to end: the built binary launches the detached
// service, which installs the stand-in runtime from a release host on 127.0.0.1 and
// supervises it. Every test kills what it started in its teardown, by the pids the pid file
// and the runtime's event log named.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST_F(ServiceControlTest, StartStatusRestartStop) {
  m_temp.write("install/logs/stderr.log", "earlier run\n");
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(is_service(*pid));
  EXPECT_EQ(started.out, running_line(*pid));
  EXPECT_EQ(started.err, k_first_run + starting_line());
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port));
  // The service's own output is appended to the logs, after what was there.
  EXPECT_THAT(read_text(install() / "logs" / "stderr.log"),
              StartsWith("earlier run\nDownloading Lumetra MCP runtime 4.7.0...\n"));
  EXPECT_TRUE(fs::exists(install() / "logs" / "stdout.log"));

  const RunResult status = run({"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  ASSERT_THAT(status.out, ::testing::EndsWith("}\n"));
  const ordered_json report = ordered_json::parse(status.out);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"running", "pid", "port", "endpoint", "launcher_version",
                                      "health", "update", "app"}));
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], *pid);
  EXPECT_EQ(report["port"], m_port);
  EXPECT_EQ(report["endpoint"], fmt::format("http://127.0.0.1:{}", m_port));
  EXPECT_EQ(report["launcher_version"], "4.7.0");
  EXPECT_EQ(report["health"].dump(), R"({"status":"ready","product":"lumetra-mcp",)"
                                     R"("runtime_version":"4.7.0","database_schema":1})");
  EXPECT_EQ(keys_of(report["app"]),
            (std::vector<std::string>{"schema_version", "product", "runtime_version", "status",
                                      "summary", "uptime_ms", "details"}));
  ASSERT_TRUE(report["update"].is_object());
  EXPECT_EQ(report["update"]["active"]["version"], "4.7.0");
  // Two-space indentation.
  EXPECT_THAT(status.out, StartsWith("{\n  \"running\": true,\n  \"pid\": "));

  fs::create_directories(burrito()); // no first-run notice from here on
  const RunResult restarted = run({"restart"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  const auto new_pid = service_pid();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(*new_pid, *pid);
  EXPECT_FALSE(is_service(*pid));
  EXPECT_EQ(restarted.out,
            "✔ Lumetra MCP stopped.\n" + running_line(*new_pid) + "✔ Lumetra MCP restarted.\n");
  EXPECT_EQ(restarted.err, starting_line());
  EXPECT_THAT(read_text(install() / "logs" / "stderr.log"), StartsWith("earlier run\n"));

  const RunResult stopped = run({"stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port))
      << "the port file stays, for the next start";
  EXPECT_FALSE(is_service(*new_pid));
  EXPECT_FALSE(healthy()) << "the runtime ends with its supervisor";
}

TEST_F(ServiceControlTest, StartWhenAlreadyRunningSpawnsNothing) {
  const RunResult first = run({"start"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());

  const RunResult again = run({"start"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, fmt::format("✔ Lumetra MCP already running — PID {}\n", *pid));
  EXPECT_EQ(again.err, "");

  // Named, the port it serves finds it all the same: it is this install's, not external.
  const RunResult named = run({"start", "--port", std::to_string(m_port)});
  EXPECT_EQ(named.exit_code, 0);
  EXPECT_EQ(named.out, fmt::format("✔ Lumetra MCP already running — PID {}\n", *pid));
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(service_pid(), pid);
  EXPECT_EQ(runtime_starts(), 1u);
}

TEST_F(ServiceControlTest, StopWhenNothingRunsAndStopOnANamedPort) {
  const RunResult nothing = run({"stop"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(nothing.out, "✘ Lumetra MCP is not running.\n");
  EXPECT_EQ(nothing.err, "");

  // With a port named, neither file is looked at.
  m_temp.write("install/lumetra.pid", "12345");
  m_temp.write("install/lumetra.port", "9000");
  const RunResult named = run({"stop", "--port", "9000"});
  EXPECT_EQ(named.exit_code, 0);
  EXPECT_EQ(named.out, "✘ Lumetra MCP is not running on port 9000.\n");
  EXPECT_TRUE(fs::exists(install() / "lumetra.pid"));
  EXPECT_TRUE(fs::exists(install() / "lumetra.port"));
}

// A pid file left by a service that is gone, or one whose pid names an unrelated program, the
// dashboard or another command of ours: each counts as no service and is never signalled.
TEST_F(ServiceControlTest, StaleAndForeignPidFilesNameNoService) {
  auto exited = platform::Child::spawn({.program = "/bin/true",
                                        .environment = platform::current_environment(),
                                        .input = platform::ChildStream::null()});
  ASSERT_TRUE(exited.has_value());
  const platform::Pid stale = exited->pid();
  ASSERT_TRUE(exited->wait().has_value());
  BackgroundProcess foreign("/bin/sleep", {.args = {"60"}});
  // Other processes of ours: the dashboard, and a program under our file name running
  // another command.
  BackgroundProcess dashboard(
      lumetra_binary(), options({"dashboard", "serve", "--port", std::to_string(free_port())}));
  fs::create_directories(m_temp.path() / "bin");
  fs::copy_file("/bin/sleep", m_temp.path() / "bin" / "lumetra-mcp");
  BackgroundProcess namesake(m_temp.path() / "bin" / "lumetra-mcp", {.args = {"60"}});
  ASSERT_TRUE(
      eventually([&] { return is_service(namesake.pid()) && is_service(dashboard.pid()); }, 10s));

  for (const platform::Pid pid :
       {stale, static_cast<platform::Pid>(foreign.pid()),
        static_cast<platform::Pid>(dashboard.pid()), static_cast<platform::Pid>(namesake.pid())}) {
    SCOPED_TRACE(pid);
    m_temp.write("install/lumetra.pid", std::to_string(pid));
    m_temp.write("install/lumetra.port", std::to_string(m_port));

    const RunResult status = run({"status", "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const ordered_json report = ordered_json::parse(status.out);
    EXPECT_EQ(report["running"], false);
    EXPECT_TRUE(report["pid"].is_null());
    EXPECT_TRUE(report["health"].is_null());
    EXPECT_TRUE(report["app"].is_null());

    const RunResult stopped = run({"stop"});
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_EQ(stopped.out, "✘ Lumetra MCP is not running.\n");
    EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
    EXPECT_TRUE(fs::exists(install() / "lumetra.port"));
  }
  EXPECT_TRUE(platform::process_exists(foreign.pid()));
  EXPECT_EQ(dashboard.wait(0ms), -1) << "the dashboard was never signalled";
  EXPECT_EQ(namesake.wait(0ms), -1) << "another command of ours was never signalled";

  // `start` is not fooled either: it starts the service.
  m_temp.write("install/lumetra.pid", std::to_string(foreign.pid()));
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(*pid, foreign.pid());
  EXPECT_EQ(started.out, running_line(*pid));
  EXPECT_TRUE(platform::process_exists(foreign.pid()));
  EXPECT_EQ(foreign.wait(0ms), -1) << "still running, never signalled";
}

TEST_F(ServiceControlTest, StatusPanelStoppedAndRunning) {
  const RunResult stopped = run({"status"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("  Status     ✘  stopped\n"));
  EXPECT_THAT(stopped.out, HasSubstr("  Start:    lumetra-mcp start\n"));

  ASSERT_EQ(run({"start"}).exit_code, 0);
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  const RunResult running = run({"status"});
  EXPECT_EQ(running.exit_code, 0) << running.err;
  EXPECT_THAT(running.out, HasSubstr(fmt::format("  Status     ●  running   PID {}\n", *pid)));
  EXPECT_THAT(running.out, HasSubstr(fmt::format("  Endpoint   http://127.0.0.1:{}\n", m_port)));
  EXPECT_THAT(running.out, HasSubstr("  App        "));
  EXPECT_THAT(running.out, HasSubstr("  Memory     "));
  EXPECT_THAT(running.out, Not(HasSubstr("\x1b[")));
}

TEST_F(ServiceControlTest, StatusJsonWhileStoppedAndWithACorruptUpdateState) {
  const RunResult stopped = run({"status", "--json"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, fmt::format(R"({{
  "running": false,
  "pid": null,
  "port": {0},
  "endpoint": "http://127.0.0.1:{0}",
  "launcher_version": "4.7.0",
  "health": null,
  "update": null,
  "app": null
}}
)",
                                     m_port));

  m_temp.write("data/lumetra-mcp/update/state.json", "{\"schema_version\": ");
  for (const char* json_flag : {"--json", ""}) {
    std::vector<std::string> args{"status"};
    if (*json_flag != '\0') {
      args.emplace_back(json_flag);
    }
    const RunResult corrupt = run(args);
    EXPECT_EQ(corrupt.exit_code, 1);
    EXPECT_EQ(corrupt.out, "");
    EXPECT_THAT(corrupt.err, StartsWith("lumetra-mcp: runtime update state is not valid JSON: "));
  }
}

// The pid file names a live service whose runtime never reports ready: running by the pid,
// without health or app status; the panel says that it is starting and still asks the
// indexer.
TEST_F(ServiceControlTest, StatusOfALiveServiceWhoseRuntimeIsNotReady) {
  write_faults(faults_file(), {{"never_ready", true}});
  RunOptions serve = options({"serve", "--http", "--port", std::to_string(m_port)});
  BackgroundProcess service(lumetra_binary(), serve);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && runtime_starts() == 0) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(runtime_starts(), 1u);
  ASSERT_EQ(service_pid(), service.pid());

  const RunResult json = run({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const ordered_json report = ordered_json::parse(json.out);
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], service.pid());
  EXPECT_TRUE(report["health"].is_null());
  EXPECT_TRUE(report["app"].is_null());

  const RunResult panel = run({"status"});
  ASSERT_EQ(panel.exit_code, 0) << panel.err;
  EXPECT_THAT(panel.out,
              HasSubstr(fmt::format("  Status     ●  starting   PID {}\n", service.pid())));
  EXPECT_THAT(panel.out, HasSubstr("  ⚠  Could not reach app status\n"));
  EXPECT_THAT(panel.out, Not(HasSubstr("  Memory ")));
}

// A plain HTTP server that is not the runtime holds the port. Answering 404 (a file server):
// `status` sees nothing running and succeeds. Answering every path with a page: the health
// answer is no snapshot, so `start` and `status` fail at once and nothing is spawned.
TEST_F(ServiceControlTest, AForeignHttpServerOnThePort) {
  ReleaseHost foreign(empty_folder());
  m_port = foreign.port();
  const RunResult json = run({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const ordered_json report = ordered_json::parse(json.out);
  EXPECT_EQ(report["running"], false);
  EXPECT_TRUE(report["pid"].is_null());
  EXPECT_EQ(report["port"], m_port);
  EXPECT_TRUE(report["health"].is_null());
  EXPECT_TRUE(report["app"].is_null());
  const RunResult panel = run({"status"});
  EXPECT_EQ(panel.exit_code, 0) << panel.err;
  EXPECT_THAT(panel.out, HasSubstr("  Status     ✘  stopped\n"));
  EXPECT_THAT(foreign.paths(), ::testing::Each("/healthz")) << "no /status, no MCP call";

  foreign.set_behaviour("/healthz", {.status = 200, .body = "<html><body>It works!</body></html>"});
  for (const char* command : {"start", "status"}) {
    SCOPED_TRACE(command);
    const RunResult result = run({command});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("lumetra-mcp: invalid /healthz response"));
  }
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid")) << "nothing was spawned";
  EXPECT_EQ(runtime_starts(), 0u);
}

// Python's file server on the port (a plain HTTP server that, unlike the servers of these
// tests, does not share its port, so the runtime cannot listen beside it) never answers
// healthy: the service that `start` spawns refuses the port at once, naming the server, and
// `start` fails with that cause instead of polling for the whole minute.
TEST_F(ServiceControlTest, StartBesideAForeignHttpServerFailsAtOnce) {
  // Its request log is left out of the test's output.
  const std::string server =
      "import http.server, sys\n"
      "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
      "    def log_message(self, *args): pass\n"
      "httpd = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Quiet)\n"
      "print('serving', flush=True)\n"
      "httpd.serve_forever()\n";
  BackgroundProcess foreign(
      "/usr/bin/python3", {.args = {"-c", server, std::to_string(m_port)}, .cwd = empty_folder()});
  ASSERT_TRUE(foreign.wait_for_line("serving", 10s));
  fs::create_directories(burrito());
  const RunResult started = run({"start"});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, starting_line() + fmt::format("lumetra-mcp: Lumetra MCP ended before it "
                                                       "became healthy: port {} is already "
                                                       "served by PID {}\n",
                                                       m_port, foreign.pid()));
  EXPECT_EQ(runtime_starts(), 0u) << "no runtime was started beside it";
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  EXPECT_EQ(foreign.wait(0ms), -1) << "the foreign server is left alone";
}

// Without a named port or LUMETRA_PORT, restart goes to the port the service recorded.
TEST_F(ServiceControlTest, RestartKeepsTheRecordedPort) {
  RunOptions named = options({"start", "--port", std::to_string(m_port)});
  named.env.erase("LUMETRA_PORT");
  const RunResult started = run(named);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());

  RunOptions restart = options({"restart"});
  restart.env.erase("LUMETRA_PORT");
  const RunResult restarted = run(restart);
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  const auto new_pid = service_pid();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_EQ(restarted.out,
            "✔ Lumetra MCP stopped.\n" + running_line(*new_pid) + "✔ Lumetra MCP restarted.\n");
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(m_port));
}

// A healthy runtime of another version on the port that no pid file names is announced for a
// restart; the stop that follows finds no service of ours behind it and fails, naming the
// process that serves the port: a new service could not listen beside it.
TEST_F(ServiceControlTest, AnExternalRuntimeOfAnotherVersionIsAnnouncedAndLeftAlone) {
  RunOptions external{.args = {"--http", "--port", std::to_string(m_port)},
                      .env = {{"LUMETRA_MCP_VERSION", "1.0.0"}}};
  BackgroundProcess runtime(standin_runtime_binary(), external);
  ASSERT_TRUE(eventually([&] { return healthy(); }, 10s));
  const RunResult started = run({"start"});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err,
            fmt::format("Lumetra MCP on port {0} (external process) is running runtime 1.0.0, "
                        "but this launcher is 4.7.0 — restarting.\n"
                        "lumetra-mcp: failed to stop Lumetra MCP: port {0} answers healthy, "
                        "served by PID {1}, which is no Lumetra MCP service\n",
                        m_port, runtime.pid()));
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid")) << "nothing was spawned";
  EXPECT_TRUE(platform::process_exists(runtime.pid())) << "the external runtime is left alone";

  // `stop` says the same rather than "not running" while `status` finds it running.
  const RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_THAT(stopped.err, HasSubstr("which is no Lumetra MCP service\n"));
  EXPECT_EQ(ordered_json::parse(run({"status", "--json"}).out)["running"], true);
}

} // namespace
} // namespace lumetra::test
