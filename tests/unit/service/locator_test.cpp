// The locator on real processes: copies of the sleeper under this program's name that hold an
// install folder with a mark and show a sign on it, as a supervisor does, found whatever its
// pid file says; and the port a caller reaches, from the service's own sign.
#include "service/locator.hpp"

#include "platform/folder_mark.hpp"
#include "platform/process.hpp"
#include "service/service_files.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::Located;
using service::ManagedProcess;
using service::PortSource;
using service::ServicePhase;

constexpr auto k_wait = 20s;

class LocatorTest : public TempDirTest {
protected:
  void SetUp() override {
    m_env.set("LUMETRA_MCP_INSTALL_DIR", dir().string());
    m_env.unset("LUMETRA_PORT");
    fs::create_directories(dir());
  }
  [[nodiscard]] fs::path dir() const { return m_temp.path() / "install"; }

  // A process of this program running `args` that holds `folder` with its mark and, with
  // `sign`, shows it; it dies with the test. Returned once the mark can be read.
  platform::Child hold(const fs::path& folder, std::vector<std::string> args,
                       std::optional<service::ServiceSign> sign = std::nullopt) {
    auto environment = platform::current_environment();
    environment["LUMETRA_TEST_SLEEPER_SERVES"] = folder.string();
    if (sign) {
      environment["LUMETRA_TEST_SLEEPER_SHOWS"] = std::to_string(service::sign_number(*sign));
    }
    args.emplace_back("600000");
    // One copy for every process: a running copy cannot be written over.
    if (m_program.empty()) {
      m_program = helper_named_as_this_program("sleeper", m_temp.path() / "bin");
    }
    auto child = platform::Child::spawn({.program = m_program,
                                         .args = std::move(args),
                                         .environment = environment,
                                         .input = platform::ChildStream::null(),
                                         .die_with_parent = true});
    EXPECT_THAT(child, succeeded());
    const auto shown = [&] {
      const auto handle = platform::ProcessHandle::open(child->pid());
      const auto held = handle ? platform::folder_hold(*handle, folder) : std::nullopt;
      return held && held->sign.has_value() == sign.has_value();
    };
    EXPECT_TRUE(eventually(shown, k_wait));
    return std::move(*child);
  }

  ScopedEnv m_env;
  fs::path m_program;
};

// A sign is read back as it was shown: its phase and port, whatever the pid file says.
TEST_F(LocatorTest, TheServiceTellsItsPhaseAndPortOnItsMark) {
  struct Case {
    const char* what;
    std::optional<service::ServiceSign> sign;
    Located::State state;
    std::optional<ServicePhase> phase;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"no sign yet", std::nullopt, Located::State::Running, ServicePhase::Starting, std::nullopt},
      {"starting", service::ServiceSign{ServicePhase::Starting, 9001}, Located::State::Running,
       ServicePhase::Starting, 9001},
      {"serving", service::ServiceSign{ServicePhase::Serving, 65535}, Located::State::Running,
       ServicePhase::Serving, 65535},
      {"recovering", service::ServiceSign{ServicePhase::Recovering, 1}, Located::State::Running,
       ServicePhase::Recovering, 1},
      {"restarting", service::ServiceSign{ServicePhase::Restarting, 9004}, Located::State::Running,
       ServicePhase::Restarting, 9004},
      {"stopping", service::ServiceSign{ServicePhase::Stopping, 9005}, Located::State::Stopping,
       ServicePhase::Stopping, 9005},
  };
  for (const Case& c : cases) {
    platform::Child service = hold(dir(), {"serve"}, c.sign);
    const auto pid = static_cast<std::uint32_t>(service.pid());
    for (const bool recorded : {false, true}) {
      if (recorded) {
        ASSERT_THAT(service::write_pid(dir(), pid), succeeded());
      } else {
        fs::remove(dir() / "lumetra.pid");
      }
      const Located found = service::locate(ManagedProcess::Service, dir(), std::nullopt);
      EXPECT_EQ(found.state, c.state) << c.what;
      EXPECT_EQ(found.pid(), service.pid()) << c.what;
      EXPECT_EQ(found.phase, c.phase) << c.what;
      EXPECT_EQ(found.port, c.port) << c.what;
      EXPECT_EQ(found.recorded, recorded) << c.what;
      EXPECT_EQ(found.serving(), c.phase == ServicePhase::Serving) << c.what;
    }
    (void)service.finish();
  }
}

// What holds another folder, no folder, or is not this program's supervisor is not this
// install's service, whichever of them the pid file names.
TEST_F(LocatorTest, OnlyAHolderOfThisFolderIsThisInstallsService) {
  const fs::path other = m_temp.path() / "other";
  fs::create_directories(other);
  platform::Child of_other = hold(other, {"serve"}, service::ServiceSign{ServicePhase::Serving, 9});
  platform::Child dashboard = hold(dir(), {"dashboard", "serve", "--port", "8700"});
  platform::Child command = hold(dir(), {"status"});
  for (const platform::Child* named : {&of_other, &dashboard, &command}) {
    ASSERT_THAT(service::write_pid(dir(), static_cast<std::uint32_t>(named->pid())), succeeded());
    EXPECT_EQ(service::locate(ManagedProcess::Service, dir(), std::nullopt).state,
              Located::State::None)
        << named->pid();
  }
  const Located found = service::locate(ManagedProcess::Dashboard, dir(), std::nullopt);
  EXPECT_EQ(found.state, Located::State::Running);
  EXPECT_EQ(found.pid(), dashboard.pid());
  EXPECT_EQ(found.port, 8700);
}

// The kernel's lock table names every holder of a mark, and the folder's holder is found by
// it with no pid file, also after the folder was removed.
TEST_F(LocatorTest, TheLockTableNamesTheHolderOfAFolderWithoutAName) {
  platform::Child service = hold(dir(), {"serve"}, service::ServiceSign{ServicePhase::Serving, 77});
  const auto holders = platform::shared_lock_holders();
  ASSERT_TRUE(holders.has_value());
  EXPECT_NE(std::ranges::find(*holders, service.pid()), holders->end());
  EXPECT_EQ(std::ranges::find(*holders, ::getpid()), holders->end());

  fs::remove_all(dir());
  const Located found = service::locate(ManagedProcess::Service, dir(), std::nullopt);
  EXPECT_EQ(found.pid(), service.pid());
  EXPECT_EQ(found.port, 77);
}

// The port a caller reaches: a named one; the one this install's service serves, whatever the
// environment and the port file say; else the port a new start takes.
TEST_F(LocatorTest, TheEndpointIsTheServicesOwnPortWhileItRuns) {
  m_env.set("LUMETRA_PORT", "9100");
  m_temp.write("install/lumetra.port", "9200");
  auto endpoint = service::locate_endpoint(dir());
  EXPECT_EQ(endpoint.service.state, Located::State::None);
  EXPECT_EQ(endpoint.port.port, 9100);
  EXPECT_EQ(endpoint.port.source, PortSource::Environment);
  m_env.unset("LUMETRA_PORT");
  EXPECT_EQ(service::locate_endpoint(dir()).port.port, 9200);
  EXPECT_EQ(service::locate_endpoint(dir()).port.source, PortSource::LastRun);

  // Not yet told: the port a start takes until the service tells its own.
  platform::Child starting = hold(dir(), {"serve"});
  endpoint = service::locate_endpoint(dir());
  EXPECT_TRUE(endpoint.service.ours());
  EXPECT_EQ(endpoint.port.port, 9200);
  (void)starting.finish();

  m_env.set("LUMETRA_PORT", "9100");
  platform::Child service =
      hold(dir(), {"serve"}, service::ServiceSign{ServicePhase::Serving, 9300});
  endpoint = service::locate_endpoint(dir());
  EXPECT_EQ(endpoint.service.pid(), service.pid());
  EXPECT_EQ(endpoint.port.port, 9300);
  EXPECT_EQ(endpoint.port.source, PortSource::Service);
  EXPECT_EQ(service::service_port(), 9300);
  endpoint = service::locate_endpoint(dir(), 9400);
  EXPECT_EQ(endpoint.port.port, 9400);
  EXPECT_EQ(endpoint.port.source, PortSource::Named);
  EXPECT_TRUE(endpoint.service.ours()) << "this install's service, on another port";
}

} // namespace
} // namespace lumetra::test
