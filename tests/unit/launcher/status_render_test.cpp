// The terminal status panel: its number helpers as case tables, and whole panels as golden
// files with colour off (LUMETRA_UPDATE_GOLDEN=1 rewrites them from the output).
#include "launcher/status_render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace lumetra::launcher::status_render {
namespace {

using nlohmann::json;
using runtime::RuntimeRecord;
using runtime::UpdatePhase;
using runtime::UpdateState;
using service::AppStatusSnapshot;
using service::StatusReport;
using service::service_os::AutostartKind;
using service::service_os::AutostartStatus;
using ::testing::HasSubstr;
using ::testing::Not;

// The cases sit on both sides of a group boundary: 999 has no comma, 1000 gets its first, and the
// largest 64-bit count needs six.
TEST(StatusNumbersTest, GroupsThousands) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1234, "1,234"},
      {999999, "999,999"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, text] : cases) {
    EXPECT_EQ(fmt_n(count), text) << count;
  }
}

// A cell stands for ten percent, so 44.9 is 4.49 cells and fills four, while 45 is 4.5 and fills
// five. Rounding half to even would leave 45 at four and 5 at none. Values outside 0 to 100 are
// clamped, and NaN draws an empty bar.
TEST(StatusNumbersTest, FillsTenCellsRoundingHalfAwayFromZero) {
  const std::pair<double, const char*> cases[] = {
      {0, "░░░░░░░░░░"},
      {4.9, "░░░░░░░░░░"},
      {5, "█░░░░░░░░░"},
      {44.9, "████░░░░░░"},
      {45, "█████░░░░░"},
      {100, "██████████"},
      {250, "██████████"},
      {-20, "░░░░░░░░░░"},
      {std::nan(""), "░░░░░░░░░░"},
      {std::numeric_limits<double>::infinity(), "██████████"},
  };
  for (const auto& [percent, text] : cases) {
    EXPECT_EQ(bar(percent), text) << percent;
  }
}

// Fractions are cut off, negatives become 0, and numbers too large for 64 bits stop at UINT64_MAX.
// UINT64_MAX itself rounds up to 2^64 as a double, so it too needs the upper clamp before a cast.
// Numeric strings, null and booleans are not numbers here and count as 0.
TEST(StatusNumbersTest, ReadsCountsAsTruncatedDoubles) {
  const std::pair<json, std::uint64_t> cases[] = {
      {json(5), 5},    {json(5.9), 5},           {json(-1), 0},
      {json(-0.5), 0}, {json(1e30), UINT64_MAX}, {json(UINT64_MAX), UINT64_MAX},
      {json("12"), 0}, {json(nullptr), 0},       {json(true), 0},
  };
  for (const auto& [value, count] : cases) {
    EXPECT_EQ(to_count(value), count) << value;
  }
}

// Values are written in plain decimal with no more digits than needed: 12 has no point and 1e-7
// keeps its seven places. Whole values beyond the signed 64-bit range stop at its ends, as both
// 1e21 cases show.
TEST(StatusNumbersTest, ShowsMegabytesWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"},
      {12.5, "12.5"},
      {0, "0"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "9223372036854775807"},
      {-1e21, "-9223372036854775808"},
      {123.456, "123.456"},
  };
  for (const auto& [megabytes, text] : cases) {
    EXPECT_EQ(format_megabytes(megabytes), text) << megabytes;
  }
}

// A live indexer is Done at 100 percent and otherwise Indexing, also when no percentage is known.
// Without a live one, a percentage below 100 means Stalled, and 100 or none means Idle. The row's
// own percentage wins over the one in repo_status, but only if it is a number: the string "50"
// falls through to the nested 100. Likewise indexer_alive has to be the boolean true, so "yes"
// counts as not alive.
TEST(StatusNumbersTest, ClassifiesRepositoryActivity) {
  const std::pair<const char*, RepoActivity> cases[] = {
      {R"({"indexer_alive":true})", RepoActivity::Indexing},
      {R"({"indexer_alive":true,"percent_complete":99.9})", RepoActivity::Indexing},
      {R"({"indexer_alive":true,"repo_status":{"percent_complete":100}})", RepoActivity::Done},
      {R"({"indexer_alive":true,"percent_complete":"50","repo_status":{"percent_complete":100}})",
       RepoActivity::Done},
      {R"({"indexer_alive":false,"percent_complete":40})", RepoActivity::Stalled},
      {R"({"repo_status":{"percent_complete":0}})", RepoActivity::Stalled},
      {R"({"indexer_alive":false})", RepoActivity::Idle},
      {R"({"indexer_alive":"yes","percent_complete":100})", RepoActivity::Idle},
      {R"({"percent_complete":100,"repo_status":{"percent_complete":10}})", RepoActivity::Idle},
      {R"("row")", RepoActivity::Idle},
  };
  for (const auto& [row, activity] : cases) {
    EXPECT_EQ(repo_activity(json::parse(row)), activity) << row;
  }
}

// A state file's record of a machine on runtime 1.2.0.
UpdateState update_state(std::optional<std::string> latest, UpdatePhase phase,
                         std::optional<std::string> error) {
  UpdateState state;
  // The active runtime stays at 1.2.0 whatever the arguments say, so a caller makes an update
  // pending by passing a higher latest version, such as 1.3.0.
  state.active = RuntimeRecord{.version = "1.2.0", .sequence = 4};
  state.last_known_good = RuntimeRecord{.version = "1.1.0", .sequence = 3};
  state.latest_available = std::move(latest);
  state.phase = phase;
  state.last_error = std::move(error);
  return state;
}

// The common starting point for a running service: active and latest version are both 1.2.0, and
// the port is 8585. Tests take their own copy and remove or replace the one part they are about,
// so a change here reaches several golden files.
StatusReport running_report() {
  StatusReport report;
  report.running = true;
  report.pid = 4242;
  report.port = 8585;
  report.endpoint = "http://127.0.0.1:8585";
  report.launcher_version = "4.7.0";
  report.update = update_state("1.2.0", UpdatePhase::UpToDate, std::nullopt);
  report.app = AppStatusSnapshot{.schema_version = 1,
                                 .product = "lumetra-mcp",
                                 .runtime_version = "1.2.0",
                                 .status = "ready",
                                 .summary = "3 repositories, 2 ready",
                                 .uptime_ms = 1000,
                                 .details = json::object()};
  return report;
}

// This is parsed during static initialisation, so a typing error in the text throws before the
// first test runs. The rows mix ordinary values with awkward ones: counts given at the top level
// or inside repo_status, a negative and a fractional count, a 40-character id, no eligible chunks,
// and rows without an id or a tool name. The paths under top_repos include a trailing space, a
// relative path and a bare slash.
const json k_full_indexer_answer = json::parse(R"({
  "ets_memory_mb": 12.5,
  "edge_count": 1234567,
  "repos": [
    {"repo_id": "lumetra-core", "indexer_alive": true, "percent_complete": 42,
     "indexed_files": 1234, "chunk_count": 56789,
     "repo_status": {"embedding_eligible_chunk_count": 200, "embedded_eligible_chunk_count": 99}},
    {"repo_id": "a-repository-id-that-is-forty-chars-long", "indexer_alive": false,
     "repo_status": {"percent_complete": 60, "indexed_files": 10, "chunk_count": 20,
                     "embedding_eligible_chunk_count": 0}},
    {"repo_id": "docs", "lifecycle": "archived", "indexer_alive": false, "indexed_files": -4,
     "chunk_count": 2.9, "repo_status": {"percent_complete": 100,
     "embedding_eligible_chunk_count": 10, "embedded_eligible_chunk_count": 0}},
    {"indexer_alive": true, "repo_status": {"percent_complete": 100}}
  ],
  "tool_usage": [
    {"tool": "lumetra_search_code", "calls": 1500},
    {"tool": "lumetra_lumetra_find_symbol", "calls": 750},
    {"tool": "read_file", "calls": 41},
    {"tool": "lumetra_a_tool_name_longer_than_twenty_four", "calls": 0},
    {"calls": 3},
    {"tool": "lumetra_never_shown", "calls": 1}
  ],
  "top_repos": [
    {"repo_id": "/home/dev/src/lumetra-core ", "calls": 80},
    {"repo_id": "relative/path/that/is/longer/than/thirty/characters", "calls": 20},
    {"repo_id": "/", "calls": 1}
  ]
})");

// The panel with colour off against its golden file.
void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = std::filesystem::path(LUMETRA_GOLDEN_DIR) / name;
  const char* update = std::getenv("LUMETRA_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, which flushes the new text before
    // the same file is opened for reading below.
    std::ofstream(path, std::ios::binary) << actual;
  }
  // A golden file that cannot be opened reads as an empty text, so the comparison fails and prints
  // the whole panel.
  std::ifstream file(path, std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str()) << name;
  // An update run makes the comparison above pass by itself; this check still catches a colour
  // escape that slipped into a plain panel.
  EXPECT_THAT(actual, Not(HasSubstr("\x1b"))) << name;
}

// Builds the callback the panel uses to look up autostart, with enabled left empty for an unknown
// state. When asked is given, it counts the calls; the counter belongs to the test and has to
// outlive the callback.
AutostartQuery autostart(std::optional<bool> enabled, int* asked = nullptr) {
  return [enabled, asked] {
    if (asked != nullptr) {
      ++*asked;
    }
    return AutostartStatus{
        .name = "lumetra-mcp", .enabled = enabled, .kind = AutostartKind::Schtasks};
  };
}

TEST(StatusPanelTest, StoppedShowsTheUpdateLinesAndTheStartHintsWithoutFooter) {
  StatusReport report;
  report.update = update_state("1.3.0", UpdatePhase::Staged, "download of 1.3.0 was cut short");
  int asked = 0;
  expect_golden("status_stopped.txt", render_rich(report, {}, autostart(true, &asked), false));
  // The query would have reported an enabled autostart, but a stopped panel has no use for it and
  // must not run it.
  EXPECT_EQ(asked, 0);
}

TEST(StatusPanelTest, RunningWithAFullIndexerAnswerShowsEveryTable) {
  int asked = 0;
  expect_golden("status_running.txt", render_rich(running_report(), k_full_indexer_answer,
                                                  autostart(true, &asked), false));
  // One lookup per panel is enough; a second would repeat the work of asking the operating system.
  EXPECT_EQ(asked, 1);
}

// With a failure in place of the indexer's answer, the repository rows come from the app status
// details instead. The report also lacks a process id, an active runtime and a latest version, so
// one golden file covers those gaps too.
TEST(StatusPanelTest, IndexerFailureFallsBackToTheAppStatusRepositories) {
  StatusReport report = running_report();
  report.pid.reset();
  report.update = update_state(std::nullopt, UpdatePhase::RolledBack, std::nullopt);
  report.update->active.reset();
  // These rows carry a negative count, a fractional count and a missing id. The accented name has
  // more bytes than characters, so its byte length and its width on screen differ.
  report.app->details = json::parse(R"({"repos": [
    {"repo_id": "lumetra-core", "chunk_count": 56789},
    {"repo_id": "archived-one", "chunk_count": -1, "lifecycle": "archived"},
    {"repo_id": "ünïcödé-repository-name-of-many-bytes", "chunk_count": 1.5},
    {"chunk_count": 7}
  ]})");
  expect_golden("status_indexer_failure.txt",
                render_rich(report,
                            IndexerFailure{"Lumetra did not answer within 20s. It may still be "
                                           "working on the request; check with `lumetra-mcp "
                                           "status`."},
                            autostart(false), false));
}

// The indexer still answers in full here, so the gaps in the panel come from the report alone, and
// the unknown autostart state is passed along with them.
TEST(StatusPanelTest, NoUpdateStateAndNoAppStatusEndWithTheWarningAndFooter) {
  StatusReport report = running_report();
  report.update.reset();
  report.app.reset();
  expect_golden("status_no_update.txt",
                render_rich(report, k_full_indexer_answer, autostart(std::nullopt), false));
}

TEST(StatusPanelTest, ColoursTheBannerCyanThenBoldAndOnlyTheNamedParts) {
  const std::string panel = render_rich(StatusReport{}, {}, autostart(true), true);
  // The banner is coloured cyan first and then wrapped in bold, which is why two resets follow it.
  // The labels are padded to nine characters inside their dim codes, so the escape bytes do not
  // disturb the alignment of the two commands.
  EXPECT_EQ(panel, "\n  \x1b[1m\x1b[36m✦  Lumetra MCP\x1b[0m\x1b[0m\n\n"
                   "  Status     \x1b[31m✘\x1b[0m  stopped\n"
                   "\n  \x1b[2mStart:   \x1b[0m \x1b[36mlumetra-mcp start\x1b[0m\n"
                   "  \x1b[2mInstall: \x1b[0m \x1b[36mlumetra-mcp install\x1b[0m\n\n");
}

// No eligible chunks counts as finished, giving 100% in green rather than a division by zero. One
// of three is 33.3 percent: three cells and " 33%" in cyan. A missing embedded count reads as 0
// and is dimmed. The percentage is padded to four characters inside the colour code.
TEST(StatusPanelTest, ColoursTheEmbeddingCellsByHowFarTheyGot) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"embedding_eligible_chunk_count":0})", "\x1b[32m██████████\x1b[0m\x1b[32m100%\x1b[0m"},
      {R"({"embedding_eligible_chunk_count":4,"embedded_eligible_chunk_count":4})",
       "\x1b[32m██████████\x1b[0m\x1b[32m100%\x1b[0m"},
      {R"({"embedding_eligible_chunk_count":3,"embedded_eligible_chunk_count":1})",
       "\x1b[36m███░░░░░░░\x1b[0m\x1b[36m 33%\x1b[0m"},
      {R"({"embedding_eligible_chunk_count":3})", "\x1b[2m░░░░░░░░░░\x1b[0m\x1b[2m  0%\x1b[0m"},
  };
  for (const auto& [status, cells] : cases) {
    // nlohmann turns a braced list of pairs that start with a string into an object; json::array
    // keeps that object wrapped as a list of one row.
    const json answer = {
        {"repos", json::array({{{"repo_id", "r"}, {"repo_status", json::parse(status)}}})}};
    const std::string panel = render_rich(running_report(), answer, autostart(false), true);
    // The two zeros are counts this row does not give. Matching them together with the line break
    // pins the coloured cells to the end of the repository row.
    EXPECT_THAT(panel, HasSubstr(std::string("      0         0  ") + cells + "\n")) << status;
  }
}

TEST(StatusPanelTest, EmptyIndexerArraysShowNoSectionAndOneRowIsSingular) {
  // top_repos is an empty object here, not an array, and has to be skipped just like the empty
  // tool list.
  const json answer =
      json::parse(R"({"repos": [{"repo_id": "x"}], "tool_usage": [], "top_repos": {}})");
  const std::string panel = render_rich(running_report(), answer, autostart(false), false);
  EXPECT_THAT(panel, HasSubstr("  Memory     0 MB  ·  0 edges  ·  1 repo\n"));
  EXPECT_THAT(panel, Not(HasSubstr("TOP TOOLS")));
  EXPECT_THAT(panel, Not(HasSubstr("MOST QUERIED")));
  EXPECT_THAT(panel, Not(HasSubstr("Autostart")));
  // Without any repos key the memory line still appears, with zeros and the plural, while the
  // table heading goes away.
  const std::string none = render_rich(running_report(), json::object(), autostart(false), false);
  EXPECT_THAT(none, HasSubstr("  Memory     0 MB  ·  0 edges  ·  0 repos\n"));
  EXPECT_THAT(none, Not(HasSubstr("REPOSITORIES")));
}

// The status row says what this install's service is doing until it serves, and the autostart
// row names the port the unit starts it on, warning when that is not the port it runs on.
TEST(StatusPanelTest, TheServiceRowsSayThePhaseAndTheAutostartsPort) {
  using service::ServicePhase;
  struct Case {
    const char* what;
    std::optional<ServicePhase> phase;
    std::optional<bool> enabled;
    std::optional<std::uint16_t> unit_port;
    std::string status_row;
    std::string autostart_row; // empty: no row
  };
  // The report runs on 8585, so a unit port of 8585 earns a tick, 9000 a warning that names both
  // ports, and no port leaves just the kind. Autostart that is off or unknown gives no row. A
  // report without a phase reads as running, the same as Serving.
  const Case cases[] = {
      {"serving, unit on its port", ServicePhase::Serving, true, 8585,
       "  Status     ●  running   PID 4242\n", "  Autostart  ✔  systemd · starts on port 8585\n"},
      {"external, unit elsewhere", std::nullopt, true, 9000, "  Status     ●  running   PID 4242\n",
       "  Autostart  ⚠  systemd · starts on port 9000, not 8585\n"},
      {"starting, unit without a port", ServicePhase::Starting, true, std::nullopt,
       "  Status     ●  starting   PID 4242\n", "  Autostart  ✔  systemd\n"},
      {"recovering", ServicePhase::Recovering, false, 8585,
       "  Status     ●  restarting after a crash   PID 4242\n", ""},
      {"restarting", ServicePhase::Restarting, std::nullopt, std::nullopt,
       "  Status     ●  restarting   PID 4242\n", ""},
      {"stopping", ServicePhase::Stopping, true, 8585, "  Status     ●  stopping   PID 4242\n",
       "  Autostart  ✔  systemd · starts on port 8585\n"},
  };
  for (const Case& c : cases) {
    StatusReport report = running_report();
    report.phase = c.phase;
    // The callback refers to the loop's case and is called while render_rich runs, within the same
    // round.
    const AutostartQuery query = [&c] {
      return AutostartStatus{.name = "lumetra-mcp",
                             .enabled = c.enabled,
                             .kind = AutostartKind::Systemd,
                             .port = c.unit_port};
    };
    const std::string panel = render_rich(report, {}, query, false);
    EXPECT_THAT(panel, HasSubstr(c.status_row)) << c.what;
    // An empty string is contained in any text, so the absence of the row needs a check of its
    // own.
    if (c.autostart_row.empty()) {
      EXPECT_THAT(panel, Not(HasSubstr("Autostart"))) << c.what;
    } else {
      EXPECT_THAT(panel, HasSubstr(c.autostart_row)) << c.what;
    }
  }
}

} // namespace
} // namespace lumetra::launcher::status_render
