// The cause a start quotes from its run's log: the last error line written after the run
// began, and never a line that only tells of progress or a notice.
#include "service/run_log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::test {
namespace {

struct LogRow {
  const char* name;
  std::string earlier; // what the log held before the run
  std::string run;     // what the run wrote
  std::optional<std::string> cause;
};

class RunLogTest : public TempDirTest, public ::testing::WithParamInterface<LogRow> {};

TEST_P(RunLogTest, QuotesOnlyTheRunsLastErrorLine) {
  const LogRow& row = GetParam();
  m_temp.write("stderr.log", row.earlier);
  const auto log = m_temp.path() / "stderr.log";
  const std::uint64_t offset = service::log_size(log);
  m_temp.write("stderr.log", row.earlier + row.run);
  EXPECT_EQ(service::last_error_line(log, offset), row.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunLogTest,
    ::testing::Values(
        LogRow{"Progress", "", "Downloading Lumetra MCP runtime 4.7.0...\n", std::nullopt},
        LogRow{"ErrorThenProgress", "",
               "lumetra-mcp: the index cannot be opened\nLoading the index...\n",
               "the index cannot be opened"},
        LogRow{"LastOfTwoErrors", "", "lumetra-mcp: first\nnotice\nlumetra-mcp: second", "second"},
        LogRow{"AnEarlierRunsError", "lumetra-mcp: an error of an earlier run\n",
               "Lumetra MCP is waiting for the runtime update lock, held by PID 7.\n",
               std::nullopt},
        LogRow{"TheDashboardsRunningLine", "",
               "lumetra-mcp: dashboard running at http://127.0.0.1:8686\n", std::nullopt},
        LogRow{"ControlCharactersEscaped", "", "lumetra-mcp: bad \x1b[31m\n", "bad \\x1b[31m"},
        LogRow{"NoLog", "", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace lumetra::test
