// The service's log files stay bounded: a runtime that writes as fast as it can fills neither
// log past its bound within one run, each is rotated once to "<log>.1", and the service keeps
// running and answering its commands.
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t k_limit = 64 * 1024;
constexpr std::uint64_t k_flood = 1024 * 1024;

class ServiceLogsTest : public PrivateInstallTest {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  RunResult run(std::vector<std::string> args) {
    return run_lumetra(
        {.args = std::move(args),
         .env = release_env({{"LUMETRA_PORT", std::to_string(m_port)},
                             {"LUMETRA_MCP_TEST_LOG_LIMIT_BYTES", std::to_string(k_limit)}}),
         .timeout = 90s});
  }
  fs::path log(const std::string& name) const { return install() / "logs" / name; }
  static std::uint64_t size_of(const fs::path& file) {
    std::error_code ignored;
    const auto size = fs::file_size(file, ignored);
    return ignored ? 0 : size;
  }

  std::uint16_t m_port = free_port();
};

TEST_F(ServiceLogsTest, AFloodingRuntimeLeavesEachLogWithinItsBound) {
  publish_standin(m_site, "4.7.0");
  write_faults(faults_file(), {{"flood_output", k_flood}});
  const RunResult started = run({"start"});
  remember_service();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto flooded = [&] {
    for (const auto& event : read_events(events_file())) {
      if (event.value("event", "") == "flooded") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(flooded, k_event_wait));
  for (const std::string name : {"stdout.log", "stderr.log"}) {
    // Everything written has reached the log once its last line is there.
    EXPECT_TRUE(eventually([&] { return read_text(log(name)).ends_with("flood end\n"); }, 10s))
        << name << " holds " << size_of(log(name)) << " bytes";
    EXPECT_LE(size_of(log(name)), k_limit) << name;
    EXPECT_TRUE(fs::exists(log(name + ".1"))) << name << " was not rotated";
    EXPECT_LE(size_of(log(name + ".1")), k_limit) << name;
    EXPECT_FALSE(fs::exists(log(name + ".2"))) << name;
  }
  const RunResult status = run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::HasSubstr(std::to_string(*service_pid())));
  const RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
}

} // namespace
} // namespace lumetra::test
