// The service-control endpoints in a private install folder and home, with a fake systemctl
// alone on PATH and the stand-in runtime answering on LUMETRA_PORT. No test here lets a start
// launch a service: the runtime on the port already counts as running, or the start fails
// before it could launch anything.
#include "dashboard/handlers.hpp"
#include "dashboard/proxy_endpoints.hpp"

#include "dashboard_fixture.hpp"
#include "platform/process.hpp"
#include "service/locator.hpp"
#include "service/service_files.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace lumetra::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::body_of;
using test_support::sh_quoted;
using test_support::Standin;
using test_support::write_script;
using ::testing::HasSubstr;

constexpr std::string_view k_enable_call = "[--user][enable][lumetra-mcp.service]";
constexpr std::string_view k_disable_call = "[--user][disable][lumetra-mcp.service]";

class ServiceApiTest : public test::TempDirTest {
protected:
  void SetUp() override {
    fs::create_directories(m_temp.path() / "bin");
    m_env.set("PATH", (m_temp.path() / "bin").string());
    m_env.set("HOME", home().string());
    m_env.unset("XDG_CONFIG_HOME");
    m_env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    m_env.set("LUMETRA_MCP_INSTALL_DIR", install().string());
    m_env.set("LUMETRA_PORT", std::to_string(m_runtime.port()));
    install_systemctl("exit 0");
  }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path install() const { return m_temp.path() / "install"; }
  [[nodiscard]] fs::path unit_file() const {
    return home() / ".config/systemd/user/lumetra-mcp.service";
  }
  [[nodiscard]] fs::path log() const { return m_temp.path() / "systemctl.log"; }
  // A `systemctl` that logs its arguments as one line "[arg][arg]...", then runs `body`.
  void install_systemctl(std::string_view body) const {
    write_script(
        m_temp, "bin/systemctl",
        fmt::format("for a in \"$@\"; do printf '[%s]' \"$a\"; done >> {0}\necho >> {0}\n{1}",
                    sh_quoted(log()), body));
  }
  [[nodiscard]] std::string calls() const { return test::read_text(log()); }
  // A live sleeper under this program's name running `serve` and holding the install
  // folder, so that its pid passes the identity rule of the service's pid file, recorded as
  // the service.
  platform::Child record_live_service() const {
    fs::create_directories(install());
    auto environment = platform::current_environment();
    environment["LUMETRA_TEST_SLEEPER_SERVES"] = install().string();
    auto child = platform::Child::spawn(
        {.program = test::helper_named_as_this_program("sleeper", m_temp.path() / "program"),
         .args = {"serve", "30000"},
         .environment = environment,
         .input = platform::ChildStream::null(),
         .output = platform::ChildStream::null(),
         .error = platform::ChildStream::null()});
    EXPECT_THAT(child, test::succeeded());
    EXPECT_THAT(service::write_pid(install(), static_cast<std::uint32_t>(child->pid())),
                test::succeeded());
    EXPECT_THAT(service::write_port(install(), 9000), test::succeeded());
    // Once it holds the folder, in service.
    EXPECT_TRUE(test::eventually(
        [&] {
          return service::locate_pid(service::ManagedProcess::Service, install(),
                                     static_cast<std::uint32_t>(child->pid()))
                     .state == service::Located::State::Running;
        },
        10s));
    return std::move(*child);
  }
  [[nodiscard]] static bool gone(platform::Child& child) {
    auto status = child.wait_exit(15s);
    return status && status->has_value();
  }

  test::ScopedEnv m_env;
  Standin m_runtime{m_temp.path() / "runtime"};
  AppState m_state = AppState::make(install(), 1, 8686, 9000, 1000ms);
};

TEST_F(ServiceApiTest, StopEndsTheRecordedServiceAndRemovesItsFiles) {
  platform::Child service = record_live_service();
  const Answer stopped = service_stop(m_state, {});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  EXPECT_TRUE(gone(service));
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  // The port file stays: the next start runs where this one ran.
  EXPECT_EQ(test::read_text(install() / "lumetra.port"), "9000");
  // Nothing running (a runtime that still answers healthy counts as running, and a stop that
  // cannot reach it fails): still ok, and stale files go.
  m_runtime.stop();
  m_temp.write("install/lumetra.pid", "999999999");
  m_temp.write("install/lumetra.port", "9000");
  EXPECT_EQ(service_stop(m_state, {}).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  EXPECT_TRUE(fs::exists(install() / "lumetra.port"));
}

// The restart is the command line's, which launches the service again on the port it
// served: the end-to-end tests run it.
TEST_F(ServiceApiTest, StartFindsTheRunningRuntimeAndLaunchesNothing) {
  EXPECT_EQ(service_start(m_state, {}).body, R"({"ok":true})");
  EXPECT_GE(m_runtime.requests("/healthz"), 1);
  EXPECT_FALSE(fs::exists(install() / "logs")) << "no service was launched";
}

TEST_F(ServiceApiTest, AFailedStartIsAnswered500WithItsOutermostMessage) {
  m_runtime.stop();
  m_temp.write("blocker", "a file where the install folder should be");
  const auto install = m_temp.path() / "blocker" / "install";
  m_env.set("LUMETRA_MCP_INSTALL_DIR", install.string());
  const Answer failed = service_start(m_state, {});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, json({{"error", "service_failed"},
                               {"message", "cannot create folder " + install.string()}})
                             .dump());
}

TEST_F(ServiceApiTest, EnableRegistersTheDashboardsPortAndDisableRemovesIt) {
  // Nothing registered: the disable runs nothing.
  EXPECT_EQ(service_disable(m_state, {}).body, R"({"autostartDisabled":true,"ok":true})");
  EXPECT_EQ(calls(), "");

  for (int round = 0; round < 2; ++round) {
    const Answer enabled = service_enable(m_state, {});
    EXPECT_EQ(enabled.status, 200);
    EXPECT_EQ(enabled.body, R"({"autostartEnabled":true,"ok":true})");
  }
  EXPECT_EQ(calls(), fmt::format("{0}\n{0}\n", k_enable_call));
  const std::string unit = test::read_text(unit_file());
  EXPECT_THAT(unit, HasSubstr(" start --port 9000\n")) << "the port the dashboard found at start";
  EXPECT_THAT(unit, HasSubstr(fs::canonical("/proc/self/exe").string()));

  fs::remove(log());
  platform::Child service = record_live_service();
  EXPECT_EQ(service_disable_and_stop(m_state, {}).body, R"({"autostartDisabled":true,"ok":true})");
  EXPECT_EQ(calls(), fmt::format("{}\n", k_disable_call));
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_TRUE(gone(service));
}

TEST_F(ServiceApiTest, EnableAndStartStartsOnlyWhenTheEnableWorked) {
  install_systemctl("echo 'Failed to connect to bus' >&2; exit 1");
  const Answer refused = service_enable_and_start(m_state, {});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(body_of(refused),
            (json{{"error", "service_failed"},
                  {"message", "`systemctl --user enable lumetra-mcp.service` failed: Failed to "
                              "connect to bus"}}));
  EXPECT_EQ(m_runtime.requests("/healthz"), 0) << "no start after a failed enable";

  install_systemctl("exit 0");
  EXPECT_EQ(service_enable_and_start(m_state, {}).body, R"({"autostartEnabled":true,"ok":true})");
  EXPECT_GE(m_runtime.requests("/healthz"), 1);

  // A failed disable stops nothing.
  install_systemctl("echo nope >&2; exit 1");
  platform::Child service = record_live_service();
  const Answer kept = service_disable_and_stop(m_state, {});
  EXPECT_EQ(kept.status, 500);
  const auto still = service.wait_exit(300ms);
  EXPECT_TRUE(still && !still->has_value()) << "the service was not stopped";
  (void)service.kill_group();
}

TEST_F(ServiceApiTest, AutostartChangesArrivingTogetherRunOneAfterAnotherAndTheLastHolds) {
  // A systemctl whose enable waits until the test lets it end, logging each call's start and
  // end.
  const fs::path go_on = m_temp.path() / "go-on";
  write_script(m_temp, "bin/systemctl",
               fmt::format("echo \"begin $2\" >> {0}\n"
                           "if [ \"$2\" = enable ]; then\n"
                           "  while [ ! -e {1} ]; do sleep 0.02; done\n"
                           "fi\n"
                           "echo \"end $2\" >> {0}",
                           sh_quoted(log()), sh_quoted(go_on)));
  Answer enabled;
  Answer disabled;
  std::thread enabling([&] { enabled = service_enable(m_state, {}); });
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(log()) && calls() == "begin enable\n"; }, 10s));
  std::thread disabling([&] { disabled = service_disable(m_state, {}); });
  // The disable must not start while the enable runs.
  EXPECT_TRUE(test::holds_throughout([&] { return calls() == "begin enable\n"; }, 1s));
  m_temp.write("go-on", "");
  enabling.join();
  disabling.join();
  EXPECT_EQ(enabled.body, R"({"autostartEnabled":true,"ok":true})");
  EXPECT_EQ(disabled.body, R"({"autostartDisabled":true,"ok":true})");
  EXPECT_EQ(calls(), "begin enable\nend enable\nbegin disable\nend disable\n");
  EXPECT_FALSE(fs::exists(unit_file())) << "the last request disabled it";
}

// The dashboard's runtime port (9000) has no runtime: as in a restart's delay, when the
// service lives and its runtime does not listen yet.
TEST_F(ServiceApiTest, ARunningServiceWhoseRuntimeDoesNotListenIsStartingNotStopped) {
  const auto service_running = [&] {
    return body_of(setup_get(m_state, {})).value("service", json()).value("running", false);
  };
  const Answer stopped = health(m_state, {});
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(body_of(stopped)["error"], "lumetra_unreachable");
  EXPECT_FALSE(service_running());

  platform::Child service = record_live_service();
  const struct {
    const char* name;
    Answer answer;
    const char* action;
  } cases[] = {
      {"health", health(m_state, {}), "check its health"},
      {"status", status(m_state, {}), "report indexing status"},
      {"repos", repos_list(m_state, {}), "list your repositories"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 503) << c.name;
    EXPECT_EQ(body_of(c.answer),
              (json{{"error", "lumetra_starting"},
                    {"message", fmt::format("Lumetra is starting, so it could not {} yet. Try "
                                            "again in a moment.",
                                            c.action)}}))
        << c.name;
  }
  EXPECT_TRUE(service_running());
  (void)service.kill_group();
  ASSERT_TRUE(gone(service));
  EXPECT_FALSE(service_running());
}

TEST(ServiceOp, AddsTheExtraMembersAndMapsFailures) {
  EXPECT_EQ(service_op_with([]() -> Result<json> {
              return json{{"z", 1}};
            }).body,
            R"({"ok":true,"z":1})");
  EXPECT_EQ(service_op([] { return Status(fail(Error("cause").context("outer"))); }).body,
            R"({"error":"service_failed","message":"outer"})");
  EXPECT_EQ(service_op([]() -> Status { throw std::runtime_error("x"); }).body,
            R"({"error":"internal_error","message":"service task panicked"})");
}

} // namespace
} // namespace lumetra::dashboard
