// Starting this program again detached, its output appended to log files, and the wording of
// the failures before anything starts.
#include "platform/self_start.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
using platform::LogOpenFailure;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SelfStartTest : public TempDirTest {
protected:
  [[nodiscard]] platform::SelfStart start(LogOpenFailure failure) const {
    return {.args = {"--gtest_list_tests", "--gtest_filter=SelfStartTest.*"},
            .log_dir = m_temp.path() / "logs",
            .out_log = "out.log",
            .err_log = "err.log",
            .log_open_failure = failure,
            .spawn_failure = "failed to spawn the copy"};
  }
};

TEST_F(SelfStartTest, TheCopyAppendsItsOutputToTheLogs) {
  m_temp.write("logs/out.log", "earlier run\n");
  const auto pid = platform::spawn_self_detached(start(LogOpenFailure::OsErrorAlone));
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  // Not our child: its end is seen through a handle, or it has already gone.
  if (const auto held = platform::ProcessHandle::open(*pid)) {
    ASSERT_TRUE(held->wait_for_end(30s));
  }
  const std::string out = read_text(m_temp.path() / "logs" / "out.log");
  EXPECT_THAT(out, StartsWith("earlier run\n"));
  EXPECT_THAT(out, HasSubstr("TheCopyAppendsItsOutputToTheLogs"));
  EXPECT_TRUE(std::filesystem::exists(m_temp.path() / "logs" / "err.log"));
}

TEST_F(SelfStartTest, ALogThatCannotBeOpenedIsWordedAsAsked) {
  std::filesystem::create_directories(m_temp.path() / "logs" / "err.log");
  const std::string err_log = (m_temp.path() / "logs" / "err.log").string();
  EXPECT_THAT(platform::spawn_self_detached(start(LogOpenFailure::OsErrorAlone)),
              failed_with("Is a directory"));
  EXPECT_THAT(
      platform::spawn_self_detached(start(LogOpenFailure::NamesTheFile)),
      failed_with("failed to open " + err_log + ": cannot open " + err_log + ": Is a directory"));
}

TEST_F(SelfStartTest, ALogFolderThatCannotBeMadeIsTheOsErrorAlone) {
  m_temp.write("logs", "a file where the folder goes");
  for (const LogOpenFailure failure :
       {LogOpenFailure::OsErrorAlone, LogOpenFailure::NamesTheFile}) {
    EXPECT_THAT(platform::spawn_self_detached(start(failure)), failed_with("Not a directory"));
  }
}

} // namespace
} // namespace lumetra::test
