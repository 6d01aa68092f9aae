// Pid and port files, the liveness and identity of a recorded pid, and the port rules, on
// real files in a temporary install directory and real processes.
#include "service/service_files.hpp"

#include "platform/folder_mark.hpp"
#include "platform/process.hpp"
#include "service/locator.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

class ServiceFilesTest : public TempDirTest {
protected:
  void SetUp() override {
    m_env.set("LUMETRA_MCP_INSTALL_DIR", dir().string());
    m_env.unset("LUMETRA_PORT");
  }
  [[nodiscard]] fs::path dir() const { return m_temp.path() / "install"; }
  void write(std::string_view name, std::string_view content) const {
    m_temp.write(fmt::format("install/{}", name), content);
  }
  // A live service of the install: a process of this program running `serve` with the
  // install folder open, started on first use.
  std::uint32_t our_pid() {
    if (!m_service) {
      fs::create_directories(dir());
      m_service = start_ours(m_temp.path() / "bin", {"serve"}, dir());
    }
    return static_cast<std::uint32_t>(m_service->pid());
  }

  // A process of this program's file name whose command line is `args`: a copy of the sleeper
  // under that name in `folder`, holding `holds` with a folder mark as a supervisor does (when
  // given). It dies with the test.
  static platform::Child start_ours(const fs::path& folder, std::vector<std::string> args,
                                    const fs::path& holds = {}) {
    const std::string our_name = *platform::process_program_name(::getpid());
    const fs::path program = folder / our_name;
    if (!fs::exists(program)) {
      (void)helper_named_as_this_program("sleeper", folder);
    }
    auto environment = platform::current_environment();
    if (!holds.empty()) {
      environment["LUMETRA_TEST_SLEEPER_SERVES"] = holds.string();
    }
    args.emplace_back("600000");
    auto child = platform::Child::spawn({.program = program,
                                         .args = std::move(args),
                                         .environment = environment,
                                         .input = platform::ChildStream::null(),
                                         .cwd = folder,
                                         .die_with_parent = true});
    EXPECT_TRUE(child.has_value()) << child.error().display();
    // Until it runs under our name, and holds the folder.
    const auto ready = [&] {
      const auto handle = platform::ProcessHandle::open(child->pid());
      return platform::process_program_name(child->pid()) == our_name &&
             (holds.empty() || (handle && platform::folder_hold(*handle, holds).has_value()));
    };
    EXPECT_TRUE(eventually(ready, 10s));
    return std::move(*child);
  }

  ScopedEnv m_env;
  std::optional<platform::Child> m_service;
};

// A process running some program under the given name; it dies with the test.
platform::Child start_sleeper(const fs::path& program) {
  auto child = platform::Child::spawn({.program = program,
                                       .args = {"60"},
                                       .environment = platform::current_environment(),
                                       .die_with_parent = true});
  EXPECT_TRUE(child.has_value()) << child.error().display();
  // Wait until the exec has happened and the process runs `program`.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (platform::process_program_name(child->pid()) != program.filename().string() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return std::move(*child);
}

TEST_F(ServiceFilesTest, PidFileTable) {
  const auto largest = platform::largest_pid();
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"+1234", 1234},
      {" 1234\n", 1234},
      {"\t1234\r\n", 1234},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"1 234", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {std::to_string(largest), static_cast<std::uint32_t>(largest)},
      {std::to_string(largest + 1), std::nullopt},
      {"2147483648", std::nullopt}, // 2^31
      {"4294967295", std::nullopt},
      {"4294967296", std::nullopt}, // 2^32: past the 32-bit range
  };
  for (const Case& c : cases) {
    write("lumetra.pid", c.content);
    write("dashboard.pid", c.content);
    EXPECT_EQ(service::read_pid(dir()), c.pid) << "content: " << c.content;
    EXPECT_EQ(service::read_pid_for(dir(), "dashboard"), c.pid) << "content: " << c.content;
  }
  fs::remove(dir() / "lumetra.pid");
  EXPECT_EQ(service::read_pid(dir()), std::nullopt);
}

// The port file tells where this install last ran; 0 names no port a service ran on.
TEST_F(ServiceFilesTest, PortFileTable) {
  struct Case {
    std::string content;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"9000", 9000},
      {" 9000\n", 9000},
      {"+9000", 9000},
      {"0", std::nullopt},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"90 00", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const Case& c : cases) {
    write("lumetra.port", c.content);
    EXPECT_EQ(service::read_port(dir()), c.port) << "content: " << c.content;
  }
  fs::remove(dir() / "lumetra.port");
  EXPECT_EQ(service::read_port(dir()), std::nullopt);
}

// A pid is trusted as the service only while it names this program running `serve`, and as
// the dashboard only while it runs `dashboard serve`: the other command of this program, this
// test process, an ended process and an unrelated program are none of them. It is this
// install's only while it holds the install folder with its mark.
TEST_F(ServiceFilesTest, LivenessTrustsOnlyThisProgramRunningTheProcesssCommand) {
  const fs::path bin = m_temp.path() / "bin";
  const auto pid_of = [](const platform::Child& child) {
    return static_cast<std::uint32_t>(child.pid());
  };
  fs::create_directories(dir());
  const platform::Child dashboard = start_ours(bin, {"dashboard", "serve"}, dir());
  const platform::Child other_command = start_ours(bin, {"status"});
  auto ended = platform::Child::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  const auto stale = pid_of(*ended);
  ASSERT_TRUE(ended->wait().has_value());
  const platform::Child unrelated = start_sleeper("/bin/sleep");
  // Ours after the binary was replaced on disk while it runs.
  const platform::Child replaced = start_ours(m_temp.path() / "replaced", {"serve"}, dir());
  const std::string our_name = *platform::process_program_name(::getpid());
  fs::rename(m_temp.write("newer", "#!/bin/sh\n"), m_temp.path() / "replaced" / our_name);
  EXPECT_EQ(platform::process_program_name(replaced.pid()), our_name);
  // A supervisor of another install folder, and one that holds none.
  const fs::path other = m_temp.path() / "other-install";
  fs::create_directories(other);
  const platform::Child of_other = start_ours(m_temp.path() / "other", {"serve"}, other);
  const platform::Child of_none = start_ours(m_temp.path() / "none", {"serve"});

  struct Case {
    std::string what;
    std::uint32_t pid;
    bool supervisor; // passes the service's identity rule
    bool service;    // and serves this install
    bool dashboard;  // passes the dashboard's, and serves this install
  };
  const Case cases[] = {
      {"serve", our_pid(), true, true, false},
      {"dashboard serve", pid_of(dashboard), false, false, true},
      {"another command", pid_of(other_command), false, false, false},
      {"this test", static_cast<std::uint32_t>(::getpid()), false, false, false},
      {"ended", stale, false, false, false},
      {"unrelated", pid_of(unrelated), false, false, false},
      {"replaced serve", pid_of(replaced), true, true, false},
      {"serve of another install", pid_of(of_other), true, false, false},
      {"serve of no install", pid_of(of_none), true, false, false},
      // Out of range never reaches the system.
      {"zero", 0, false, false, false},
      {"largest", 4294967295U, false, false, false},
  };
  using service::ManagedProcess;
  for (const Case& c : cases) {
    EXPECT_EQ(service::open_managed(ManagedProcess::Service, c.pid).has_value(), c.supervisor)
        << c.what;
    EXPECT_EQ(service::locate_pid(ManagedProcess::Service, dir(), c.pid).ours(), c.service)
        << c.what;
    EXPECT_EQ(service::locate_pid(ManagedProcess::Dashboard, dir(), c.pid).ours(), c.dashboard)
        << c.what;
  }
}

TEST_F(ServiceFilesTest, WritesCreateTheFolderAndHoldTheBareNumber) {
  ASSERT_THAT(service::write_pid(dir() / "nested", 1234), succeeded());
  EXPECT_EQ(read_text(dir() / "nested" / "lumetra.pid"), "1234");
  write("lumetra.pid", "999999999\n");
  ASSERT_THAT(service::write_pid(dir(), 42), succeeded());
  EXPECT_EQ(read_text(dir() / "lumetra.pid"), "42");
  ASSERT_THAT(service::write_pid_for(dir(), "dashboard", 7), succeeded());
  EXPECT_EQ(read_text(dir() / "dashboard.pid"), "7");
  ASSERT_THAT(service::write_port(dir(), 0), succeeded());
  EXPECT_EQ(read_text(dir() / "lumetra.port"), "0");
  ASSERT_THAT(service::write_port(dir(), 65535), succeeded());
  EXPECT_EQ(read_text(dir() / "lumetra.port"), "65535");
}

TEST_F(ServiceFilesTest, WriteFailuresNameTheFolderOrTheFile) {
  const fs::path blocker = m_temp.write("blocker", "a file, not a folder");
  EXPECT_THAT(service::write_pid(blocker / "install", 1),
              failed_with(StartsWith(fmt::format("failed to create install dir {}: ",
                                                 (blocker / "install").string()))));
  fs::create_directories(dir() / "lumetra.port");
  EXPECT_THAT(service::write_port(dir(), 8585),
              failed_with(fmt::format("failed to write {}: Is a directory",
                                      (dir() / "lumetra.port").string())));
}

// The port file outlives the pid file: it tells where the next start runs.
TEST_F(ServiceFilesTest, DeleteRemovesThePidFileAndIgnoresMissingOnes) {
  write("lumetra.pid", "1");
  write("lumetra.port", "2");
  write("dashboard.pid", "3");
  service::delete_pid(dir());
  EXPECT_FALSE(fs::exists(dir() / "lumetra.pid"));
  EXPECT_EQ(read_text(dir() / "lumetra.port"), "2");
  EXPECT_TRUE(fs::exists(dir() / "dashboard.pid"));
  service::delete_pid(dir());
  service::delete_pid_for(dir(), "dashboard");
  EXPECT_FALSE(fs::exists(dir() / "dashboard.pid"));
  service::delete_pid_for(m_temp.path() / "missing", "dashboard");
}

TEST_F(ServiceFilesTest, ClearingRemovesOnlyAPidFileThatNamesThisProcess) {
  // A later run owns the file: it stays.
  write("lumetra.pid", "5001");
  write("lumetra.port", "9000");
  service::clear_pid_if_matches(dir(), 5000);
  EXPECT_EQ(read_text(dir() / "lumetra.pid"), "5001");
  // Ours: it goes, and the port file stays.
  service::clear_pid_if_matches(dir(), 5001);
  EXPECT_FALSE(fs::exists(dir() / "lumetra.pid"));
  EXPECT_EQ(read_text(dir() / "lumetra.port"), "9000");

  write("dashboard.pid", "+77");
  service::clear_pid_if_matches_for(dir(), "dashboard", 78);
  EXPECT_TRUE(fs::exists(dir() / "dashboard.pid"));
  service::clear_pid_if_matches_for(dir(), "dashboard", 77);
  EXPECT_FALSE(fs::exists(dir() / "dashboard.pid"));
}

TEST_F(ServiceFilesTest, InstallDirectoryRules) {
  EXPECT_EQ(service::default_install_dir(), dir());
  m_env.set("LUMETRA_MCP_INSTALL_DIR", " spaced ");
  EXPECT_EQ(service::default_install_dir(), fs::path(" spaced "));
  m_env.set("LUMETRA_MCP_INSTALL_DIR", "");
  EXPECT_EQ(service::default_install_dir(), fs::path(""));
  EXPECT_EQ(service::pid_file_path(service::default_install_dir()), fs::path("lumetra.pid"));
  m_env.set("HOME", "/home/someone");
  m_env.set("LUMETRA_MCP_INSTALL_DIR", "\xff");
  EXPECT_EQ(service::default_install_dir(), fs::path("/home/someone/.lumetra-mcp"));
  m_env.unset("LUMETRA_MCP_INSTALL_DIR");
  EXPECT_EQ(service::default_install_dir(), fs::path("/home/someone/.lumetra-mcp"));
  EXPECT_EQ(service::log_dir("/x"), fs::path("/x/logs"));
  m_env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(service::product_data_dir(), fs::path("/data/lumetra-mcp"));
  EXPECT_EQ(service::pid_file_name(service::ManagedProcess::Service), "lumetra");
  EXPECT_EQ(service::pid_file_name(service::ManagedProcess::Dashboard), "dashboard");
}

TEST_F(ServiceFilesTest, LoadUpdateStatePassesTheStoreOn) {
  m_env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
  EXPECT_THAT(service::load_update_state(), has_value(std::optional<runtime::UpdateState>{}));
  m_temp.write("data/lumetra-mcp/update/state.json", "{ not json");
  EXPECT_THAT(service::load_update_state(),
              failed_with(StartsWith("runtime update state is not valid JSON")));
}

// What a flag list or a supervisor's command line names: its transport and whether it names
// a port, "-p" and "--port" alike.
TEST(PortRules, RuntimeFlagsReadEveryForm) {
  using Args = std::vector<std::string>;
  using Transport = service::RuntimeFlags::Transport;
  struct Case {
    Args args;
    Transport transport;
    std::optional<std::uint16_t> port;
    bool named;
  };
  const Case cases[] = {
      {{}, Transport::Stdio, std::nullopt, false},
      {{"--json"}, Transport::Stdio, std::nullopt, false},
      {{"-p9000", "port"}, Transport::Stdio, std::nullopt, false},
      {{"--port"}, Transport::Stdio, std::nullopt, true},
      {{"-p", "x"}, Transport::Stdio, std::nullopt, true},
      {{"--http", "-p", "9000"}, Transport::Http, 9000, true},
      {{"http", "--port", "9000", "-p", "9001"}, Transport::Http, 9000, true},
      {{"--transport", "sse", "--port", "9000"}, Transport::Sse, 9000, true},
      {{"--sse"}, Transport::Sse, std::nullopt, false},
      {{"serve"}, Transport::Http, std::nullopt, false},
      {{"serve", "--port=9002"}, Transport::Http, 9002, true},
      {{"serve", "--stdio"}, Transport::Stdio, std::nullopt, false},
      {{"serve", "--sse", "--port", "9003"}, Transport::Sse, 9003, true},
  };
  for (const Case& c : cases) {
    const auto flags = service::RuntimeFlags::read(c.args);
    const std::string label = fmt::format("[{}]", fmt::join(c.args, " "));
    EXPECT_EQ(flags.transport, c.transport) << label;
    EXPECT_EQ(flags.port, c.port) << label;
    EXPECT_EQ(flags.port_named, c.named) << label;
  }
}

// The port a run of the supervisor listens on (`listen_port`: named, else LUMETRA_PORT, else
// 8585) and the port a new start takes where nothing runs (`start_port`: named, else
// LUMETRA_PORT, else the port this install last ran on, else 8585), with where it came from.
TEST_F(ServiceFilesTest, PortRuleTable) {
  using Source = service::PortSource;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;       // LUMETRA_PORT
    std::optional<std::string> last_port; // the port file
    std::uint16_t listen;
    std::uint16_t start;
    Source source;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, 8585, 8585, Source::Default},
      {{}, std::nullopt, "7000", 8585, 7000, Source::LastRun},
      {{}, std::nullopt, "0", 8585, 8585, Source::Default},
      {{}, std::nullopt, "junk", 8585, 8585, Source::Default},
      {{"--port", "9000"}, std::nullopt, "7000", 9000, 9000, Source::Named},
      {{"--port", "+9000"}, std::nullopt, std::nullopt, 9000, 9000, Source::Named},
      {{"--port", "0"}, std::nullopt, "7000", 0, 0, Source::Named},
      {{"--port", "65536"}, std::nullopt, "7000", 8585, 7000, Source::LastRun},
      {{"--port", " 9000"}, std::nullopt, std::nullopt, 8585, 8585, Source::Default},
      {{"--port", "abc"}, "9100", "7000", 9100, 9100, Source::Environment},
      {{}, "9000", "7000", 9000, 9000, Source::Environment},
      {{}, "0", "7000", 0, 0, Source::Environment},
      {{}, "", "7000", 8585, 8585, Source::Environment},
      {{}, " 9000", "7000", 8585, 8585, Source::Environment},
      {{}, "+9001", std::nullopt, 9001, 9001, Source::Environment},
      {{"--port", "x", "--port", "9000"}, std::nullopt, std::nullopt, 8585, 8585, Source::Default},
      {{"--port", "x", "--port", "9000"}, "9100", std::nullopt, 9100, 9100, Source::Environment},
      {{"--port"}, "9100", "7000", 9100, 9100, Source::Environment},
      {{"--port"}, std::nullopt, "7000", 8585, 7000, Source::LastRun},
      {{"-p", "9000"}, std::nullopt, "7000", 9000, 9000, Source::Named},
      {{"--port", "--json"}, std::nullopt, std::nullopt, 8585, 8585, Source::Default},
      {{"--json", "--port", "9000"}, std::nullopt, "7000", 9000, 9000, Source::Named},
      {{"--json"}, std::nullopt, "7000", 8585, 7000, Source::LastRun},
      {{"--port", "9000", "--port", "bad"}, std::nullopt, std::nullopt, 9000, 9000, Source::Named},
  };
  for (const Case& c : cases) {
    fs::remove(dir() / "lumetra.port");
    if (c.last_port) {
      write("lumetra.port", *c.last_port);
    }
    if (c.env) {
      m_env.set("LUMETRA_PORT", *c.env);
    } else {
      m_env.unset("LUMETRA_PORT");
    }
    const std::string label =
        fmt::format("args [{}] env {} port file {}", fmt::join(c.args, " "),
                    c.env ? "'" + *c.env + "'" : "unset", c.last_port.value_or("none"));
    const auto flags = service::RuntimeFlags::read(c.args);
    EXPECT_EQ(flags.listen_port(), c.listen) << label;
    const service::PortChoice start = service::start_port(dir(), flags.port);
    EXPECT_EQ(start.port, c.start) << label;
    EXPECT_EQ(start.source, c.source) << label;
  }
}

} // namespace
} // namespace lumetra::test
