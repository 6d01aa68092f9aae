// What a user does beside the service and the dashboard of an install: the install folder
// removed by hand, a port 0, the `ui` alias of the dashboard. Each row checks the message,
// the exit code and what runs afterwards.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"

#include "platform/process.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class InstallBesideTest : public ServiceControlTest {
protected:
  static std::optional<platform::Pid> pid_of(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      return std::nullopt;
    }
    return static_cast<platform::Pid>(std::stol(read_text(file)));
  }
};

// The install folder removed while the service runs: the service still holds it, so it is
// still this install's: `start` finds it and `stop` ends it.
TEST_F(InstallBesideTest, FolderRemovedByHandLeavesTheServiceOurs) {
  fs::create_directories(burrito());
  ASSERT_EQ(run({"start"}).exit_code, 0);
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  const std::vector<int> tree = remember_tree(*pid);
  fs::remove_all(install());

  const RunResult started = run({"start"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, fmt::format("✔ Lumetra MCP already running — PID {}\n", *pid));
  EXPECT_EQ(supervisors_of(install()), std::set{*pid});

  const RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
  EXPECT_TRUE(eventually([&] { return all_gone(tree); }, 10s));
  EXPECT_FALSE(healthy());
}

// Port 0 can be neither listened on nor reached: every command that takes a port refuses it
// at once and starts or writes nothing.
TEST_F(InstallBesideTest, PortZeroIsRefusedWhereAPortIsListenedOn) {
  m_temp.write("bin/systemctl", "#!/bin/sh\nexit 0\n");
  fs::permissions(m_temp.path() / "bin/systemctl", fs::perms::owner_all);
  const std::vector<std::vector<std::string>> commands = {
      {"start", "--port", "0"},
      {"dashboard", "--port", "0"},
      {"dashboard", "start", "--port", "0"},
      {"autostart", "enable", "--port", "0"},
      {"--http", "-p", "0"},
  };
  for (const auto& args : commands) {
    RunOptions refused = options(args);
    refused.env["PATH"] = (m_temp.path() / "bin").string() + ":/usr/bin:/bin";
    refused.timeout = 30s;
    const RunResult result = run(refused);
    const std::string label = fmt::format("{}", fmt::join(args, " "));
    EXPECT_NE(result.exit_code, 0) << label << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(args.front() == "--http" ? "got `0`" : "from 1 to 65535"))
        << label;
    EXPECT_TRUE(supervisors_of(install()).empty()) << label;
    EXPECT_FALSE(fs::exists(install() / "dashboard.pid")) << label;
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home(), ec)) {
    EXPECT_NE(entry.path().filename(), "lumetra-mcp.service") << entry.path();
  }
}

// The documented alias `ui serve` runs the dashboard: `dashboard start` finds it, and
// `dashboard stop` ends it.
TEST_F(InstallBesideTest, UiServeIsTheDashboard) {
  const std::uint16_t port = free_port();
  RunOptions serving = options({"ui", "serve", "--port", std::to_string(port)});
  serving.stderr_file = m_temp.path() / "ui-stderr.log";
  BackgroundProcess ui(lumetra_binary(), serving);
  remember(ui.pid());
  ASSERT_TRUE(eventually(
      [&] {
        return read_text(m_temp.path() / "ui-stderr.log").find("dashboard running at") !=
               std::string::npos;
      },
      30s));

  const RunResult started = run({"dashboard", "start", "--port", std::to_string(port)});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.err, "lumetra-mcp: dashboard already running\n");

  const RunResult stopped = run({"dashboard", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "lumetra-mcp: dashboard stopped\n");
  EXPECT_EQ(ui.wait(20s), -1) << "the dashboard was not ended";
}

// Another install's dashboard on the port: this install's `dashboard start` reports it and
// records nothing, and its `dashboard stop` (a stale pid file naming it included) never ends
// it.
TEST_F(InstallBesideTest, AnotherInstallsDashboardIsNeverTakenAsOurs) {
  const std::uint16_t port = free_port();
  const auto other = [&](std::vector<std::string> args) {
    RunOptions other_options = options(std::move(args));
    other_options.env["LUMETRA_MCP_INSTALL_DIR"] = (m_temp.path() / "other-install").string();
    return run(other_options);
  };
  const RunResult started = run({"dashboard", "start", "--port", std::to_string(port)});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto pid = pid_of(install() / "dashboard.pid");
  ASSERT_TRUE(pid.has_value());
  remember(*pid);
  ASSERT_TRUE(eventually([&] { return platform::port_has_listener(port); }, k_event_wait));

  const RunResult beside = other({"dashboard", "start", "--port", std::to_string(port)});
  EXPECT_EQ(beside.exit_code, 1);
  EXPECT_EQ(beside.err, fmt::format("lumetra-mcp: port {} is served by the dashboard of another "
                                    "install — PID {} (external process)\n",
                                    port, *pid));
  EXPECT_FALSE(fs::exists(m_temp.path() / "other-install/dashboard.pid"));

  const RunResult stopped = other({"dashboard", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "lumetra-mcp: dashboard is not running\n");
  m_temp.write("other-install/dashboard.pid", std::to_string(*pid));
  const RunResult stale = other({"dashboard", "stop"});
  EXPECT_EQ(stale.err, "lumetra-mcp: dashboard is not running\n");
  EXPECT_FALSE(fs::exists(m_temp.path() / "other-install/dashboard.pid"));
  EXPECT_TRUE(platform::ProcessHandle::open(*pid).has_value()) << "another install's dashboard "
                                                                  "was ended";
  EXPECT_TRUE(platform::port_has_listener(port));

  const RunResult own = run({"dashboard", "stop"});
  EXPECT_EQ(own.err, "lumetra-mcp: dashboard stopped\n");
}

} // namespace
} // namespace lumetra::test
