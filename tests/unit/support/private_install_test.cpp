// The private-install fixture ends what its test left running, and nothing else.
#include "support/private_install.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

using PrivateInstallCleanUpTest = PrivateInstallTest;

TEST_F(PrivateInstallCleanUpTest, EndsTheInstallsProcessesAndLeavesOthersAlone) {
  // A process that does nothing, under the service's file name.
  const fs::path service = m_temp.path() / "bin" / "lumetra-mcp";
  fs::create_directories(service.parent_path());
  fs::copy_file(helper_binary("sleeper"), service);
  // Both processes get the same arguments and the install's own environment, so they differ only
  // in how the fixture learns of them: one through remember, the other through the pid file.
  const RunOptions at_home{.args = {"serve", "60000"}, .env = install_env()};
  BackgroundProcess remembered(service, at_home);
  BackgroundProcess recorded(service, at_home);
  // Same program file and arguments as the first two, but with another HOME, so the path of the
  // executable alone is not enough to pick what to end.
  BackgroundProcess elsewhere(
      service, {.args = {"serve", "60000"},
                .env = install_env({{"HOME", (m_temp.path() / "elsewhere").string()}})});
  // The reverse case: the install's environment, but a different program file.
  BackgroundProcess other_program(helper_binary("sleeper"),
                                  {.args = {"60000"}, .env = install_env()});
  // The two processes that must survive are remembered as well. A remembered pid is therefore no
  // more than a candidate, and end_remembered has to check program and home before it ends
  // anything.
  remember(remembered.pid());
  remember(elsewhere.pid());
  remember(other_program.pid());
  // This process is not passed to remember; its pid is found only in this file.
  m_temp.write("install/lumetra.pid", std::to_string(recorded.pid()));

  end_remembered();
  EXPECT_TRUE(all_gone({remembered.pid()}));
  EXPECT_TRUE(all_gone({recorded.pid()}));
  EXPECT_FALSE(all_gone({elsewhere.pid()})) << "another home's process is left alone";
  EXPECT_FALSE(all_gone({other_program.pid()})) << "another program is left alone";
}

} // namespace
} // namespace lumetra::test
