// What a user does beside the service and the dashboard of an install: the install folder
// removed by hand, a port 0, the `ui` alias of the dashboard. Each row checks the message,
// the exit code and what runs afterwards.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/small_filesystem.hpp"

#include "platform/process.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// An install folder that cannot be written: a start of the service or the dashboard fails at
// once at its lock, naming the folder and the cause, and starts nothing.
TEST_F(InstallBesideTest, AnInstallFolderThatCannotBeWrittenIsNamed) {
  struct Row {
    const char* name;
    std::function<std::string()> place; // makes the folder unwritable; why not, when it cannot
    std::function<std::string(const fs::path& lock)> cause;
  };
  std::unique_ptr<SmallFilesystem> mount;
  const std::vector<Row> rows = {
      {"a file where the folder goes",
       [&]() -> std::string {
         m_temp.write("install", "a file where the install folder goes");
         return {};
       },
       [&](const fs::path&) {
         return fmt::format("cannot create folder {}: Not a directory", install().string());
       }},
      {"a read-only file system",
       [&]() -> std::string {
         fs::remove(install());
         mount = std::make_unique<SmallFilesystem>(install(), 1 << 20,
                                                   SmallFilesystem::Access::ReadOnly);
         return mount->mounted() ? std::string() : mount->why_not();
       },
       [&](const fs::path& lock) {
         return fmt::format("failed to lock {0}: cannot open {0}: Read-only file system",
                            lock.string());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (const std::string why_not = row.place(); !why_not.empty()) {
      std::cerr << "skipping the row \"" << row.name << "\": " << why_not << "\n";
      continue;
    }
    const std::uint16_t dashboard_port = free_port();
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        {{"start"}, "lumetra.lock"},
        {{"dashboard", "start", "--port", std::to_string(dashboard_port)}, "dashboard.lock"},
    };
    for (const auto& [args, lock] : commands) {
      const RunResult result = run(args);
      EXPECT_EQ(result.exit_code, 1) << result.err;
      EXPECT_EQ(result.err, "lumetra-mcp: " + row.cause(install() / lock) + "\n");
    }
    EXPECT_FALSE(healthy()) << "a service was started";
    EXPECT_FALSE(platform::port_has_listener(dashboard_port)) << "a dashboard was started";
  }
}

} // namespace
} // namespace lumetra::test
