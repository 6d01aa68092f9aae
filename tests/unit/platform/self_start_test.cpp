// Starting this program again detached, its output appended to log files, and the wording of
// the failures before anything starts.
#include "platform/self_start.hpp"

#include "support/eventually.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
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
  const auto started = platform::spawn_self_detached(start(LogOpenFailure::OsErrorAlone));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_EQ(started->log_writer, 0) << "an unbounded log has no writer";
  // Not our child: its end is seen through a handle, or it has already gone.
  if (const auto held = platform::ProcessHandle::open(started->pid)) {
    ASSERT_TRUE(held->wait_for_end(30s));
  }
  const std::string out = read_text(m_temp.path() / "logs" / "out.log");
  EXPECT_THAT(out, StartsWith("earlier run\n"));
  EXPECT_THAT(out, HasSubstr("TheCopyAppendsItsOutputToTheLogs"));
  EXPECT_TRUE(std::filesystem::exists(m_temp.path() / "logs" / "err.log"));
}

// With a bound, everything the copy writes still reaches its log, which is rotated once to
// "<log>.1" whenever the next write would take it past the bound.
TEST_F(SelfStartTest, ABoundedLogIsRotatedOnceAndKeepsTheNewestOutput) {
  constexpr std::uint64_t k_bound = 64;
  m_temp.write("logs/out.log", "an earlier run that filled the log to its bound\n");
  platform::SelfStart bounded = start(LogOpenFailure::OsErrorAlone);
  bounded.log_limit = k_bound;
  const auto started = platform::spawn_self_detached(bounded);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_NE(started->log_writer, 0);
  const fs::path out = m_temp.path() / "logs" / "out.log";
  const fs::path rotated = m_temp.path() / "logs" / "out.log.1";
  // Once the writer has ended, the files hold all the copy wrote: the listing, which ends
  // with the last test of this suite.
  if (const auto writer = platform::ProcessHandle::open(started->log_writer)) {
    ASSERT_TRUE(writer->wait_for_end(30s));
  }
  const auto newest = [&] { return read_text(rotated) + read_text(out); };
  EXPECT_TRUE(newest().ends_with("  ALogFolderThatCannotBeMadeIsNamed\n")) << newest();
  EXPECT_LE(fs::file_size(out), k_bound);
  EXPECT_LE(fs::file_size(rotated), k_bound);
  EXPECT_FALSE(fs::exists(m_temp.path() / "logs" / "out.log.2"));
  EXPECT_THAT(newest(), ::testing::Not(HasSubstr("earlier run")));
}

TEST_F(SelfStartTest, ALogThatCannotBeOpenedIsWordedAsAsked) {
  // A link to itself: the open fails with the OS's own error.
  std::filesystem::create_directories(m_temp.path() / "logs");
  const std::filesystem::path err_path = m_temp.path() / "logs" / "err.log";
  std::filesystem::create_symlink(err_path, err_path);
  const std::string err_log = err_path.string();
  EXPECT_THAT(platform::spawn_self_detached(start(LogOpenFailure::OsErrorAlone)),
              failed_with("Too many levels of symbolic links"));
  EXPECT_THAT(platform::spawn_self_detached(start(LogOpenFailure::NamesTheFile)),
              failed_with("failed to open " + err_log + ": cannot open " + err_log +
                          ": Too many levels of symbolic links"));
}

TEST_F(SelfStartTest, ALogThatIsNoRegularFileIsRefusedWhateverTheWording) {
  std::filesystem::create_directories(m_temp.path() / "logs" / "err.log");
  const std::string err_log = (m_temp.path() / "logs" / "err.log").string();
  for (const LogOpenFailure failure :
       {LogOpenFailure::OsErrorAlone, LogOpenFailure::NamesTheFile}) {
    EXPECT_THAT(platform::spawn_self_detached(start(failure)),
                failed_with("failed to open " + err_log + ": it is not a regular file"));
  }
}

// Whatever the wording of a log that cannot be opened, a log folder that cannot be made is
// named with the OS error.
TEST_F(SelfStartTest, ALogFolderThatCannotBeMadeIsNamed) {
  m_temp.write("logs", "a file where the folder goes");
  const std::string logs = (m_temp.path() / "logs").string();
  for (const LogOpenFailure failure :
       {LogOpenFailure::OsErrorAlone, LogOpenFailure::NamesTheFile}) {
    EXPECT_THAT(platform::spawn_self_detached(start(failure)),
                failed_with("cannot create folder " + logs + ": Not a directory"));
  }
}

} // namespace
} // namespace lumetra::test
