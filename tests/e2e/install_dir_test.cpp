// An empty LUMETRA_MCP_INSTALL_DIR names the current folder: the service started from a
// folder keeps its pid, port and log files there, and is found and stopped through them.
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
using ::testing::HasSubstr;

class EmptyInstallDirTest : public PrivateInstallTest {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }
  RunOptions options(std::vector<std::string> args) const {
    return {.args = std::move(args),
            .env = release_env(
                {{"LUMETRA_MCP_INSTALL_DIR", ""}, {"LUMETRA_PORT", std::to_string(m_port)}}),
            .cwd = folder(),
            .timeout = 90s};
  }
  fs::path folder() const { return m_temp.path() / "work"; }
  std::uint16_t m_port = free_port();
};

TEST_F(EmptyInstallDirTest, TheServiceKeepsItsFilesInTheCurrentFolder) {
  publish_standin(m_site, "1.0.0");
  fs::create_directories(folder());
  const RunResult started = run_lumetra(options({"start"}));
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_TRUE(fs::exists(folder() / "lumetra.pid"));
  EXPECT_EQ(read_text(folder() / "lumetra.port"), std::to_string(m_port));
  EXPECT_TRUE(fs::exists(folder() / "logs" / "stderr.log"));

  // The same options lead `stop` to the files `start` wrote.
  const RunResult stopped = run_lumetra(options({"stop"}));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("stopped"));
  EXPECT_FALSE(fs::exists(folder() / "lumetra.pid"));
}

} // namespace
} // namespace lumetra::test
