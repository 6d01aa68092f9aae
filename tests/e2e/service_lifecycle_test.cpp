// The service through its life as a user meets it: an update activated by a restart, a log
// writer that is limited or killed, a lock held by a command that stopped, crashes, and a
// download cut short. Each row checks what the command says and what runs afterwards.
#include "e2e/service_control_fixture.hpp"

#include "support/eventually.hpp"
#include "support/file_size_limit.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "runtime/state_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ServiceLifecycleTest : public ServiceControlTest {
protected:
  runtime::UpdateState state() const {
    auto loaded = runtime::StateStore(data() / "update").load();
    return loaded && *loaded ? **loaded : runtime::UpdateState::make_default();
  }
  // The version the runtime on the port reports; empty when none answers.
  std::string running_version() const {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.deadline = 2s;
    const auto response = net::http_get(request);
    if (!response || response->status != 200) {
      return "";
    }
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    return body.is_object() ? body.value("runtime_version", "") : "";
  }
  std::string err_log() const { return read_text(install() / "logs" / "stderr.log"); }
  // The log writer of this install's service: the process named as log writers are, with
  // this install's folder in its environment.
  std::optional<platform::Pid> log_writer() const {
    const std::string marker = "LUMETRA_MCP_INSTALL_DIR=" + install().string() + '\0';
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const auto comm = platform::read_file(entry.path() / "comm", 4096);
      const auto variables = platform::read_file(entry.path() / "environ", 1 << 20);
      if (comm && *comm == "lumetra-logs\n" && variables &&
          variables->find(marker) != std::string::npos) {
        return static_cast<platform::Pid>(std::stol(name));
      }
    }
    return std::nullopt;
  }
  // A process's command line as `ps` joins it.
  static std::string command_line(platform::Pid pid) {
    std::string text = platform::read_file(fmt::format("/proc/{}/cmdline", pid), 4096).value_or("");
    while (!text.empty() && text.back() == '\0') {
      text.pop_back();
    }
    std::ranges::replace(text, '\0', ' ');
    return text;
  }
  // The pid of the newest runtime start.
  platform::Pid last_runtime() const {
    const auto pids = started_pids(events_file());
    return pids.empty() ? 0 : pids.back();
  }
  std::size_t count_of(const std::string& text, const std::string& part) const {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }
};

// A release activated by a restart is committed, however soon the next command follows:
// `update` then two restarts in a row, and a start of the staged release then a restart.
struct ActivationRow {
  const char* name;
  bool stop_first; // the staged release is activated by a `start`, not a `restart`
};

class ActivationThenCommandTest : public ServiceLifecycleTest,
                                  public ::testing::WithParamInterface<ActivationRow> {};

TEST_P(ActivationThenCommandTest, TheActivatedReleaseStaysCommitted) {
  fs::create_directories(burrito());
  ASSERT_EQ(run({"start"}).exit_code, 0);
  publish_standin(m_site, "4.8.0", {.sequence = 2});
  const RunResult updated = run({"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  ASSERT_THAT(updated.out, HasSubstr("4.8.0 staged — starts on next restart"));
  if (GetParam().stop_first) {
    ASSERT_EQ(run({"stop"}).exit_code, 0);
    const RunResult started = run({"start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  } else {
    const RunResult first = run({"restart"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
  }
  // The activation's outcome is on record once the command has said it runs.
  EXPECT_EQ(state().phase, runtime::UpdatePhase::Updated);
  const RunResult again = run({"restart"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("✔ Lumetra MCP restarted.\n"));

  const runtime::UpdateState after = state();
  EXPECT_EQ(after.phase, runtime::UpdatePhase::Updated);
  EXPECT_EQ(after.last_error, std::nullopt);
  ASSERT_TRUE(after.active);
  EXPECT_EQ(after.active->version, "4.8.0");
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(running_version(), "4.8.0");
  const auto report = nlohmann::json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], *service_pid());
}

INSTANTIATE_TEST_SUITE_P(Rows, ActivationThenCommandTest,
                         ::testing::Values(ActivationRow{"UpdateRestartRestart", false},
                                           ActivationRow{"StartRestart", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The log writer under a file size limit lives on and drops what it cannot write; the
// runtime that writes past the limit starts all the same. The writer says what it is.
TEST_F(ServiceLifecycleTest, TheLogWriterOutlivesAFileSizeLimit) {
  fs::create_directories(burrito());
  // The runtime is placed first: the limit would refuse its download too.
  ASSERT_EQ(run({"start"}).exit_code, 0);
  ASSERT_EQ(run({"stop"}).exit_code, 0);
  write_faults(faults_file(), {{"flood_output", 1024 * 1024}});
  RunResult started;
  {
    const FileSizeLimit limit(64 * 1024);
    started = run({"start"});
  }
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_THAT(started.out, HasSubstr(running_line(*service_pid())));
  ASSERT_TRUE(
      eventually([&] { return !read_events(events_file(), "flooded").empty(); }, k_event_wait));
  EXPECT_TRUE(healthy());
  const auto writer = log_writer();
  ASSERT_TRUE(writer.has_value()) << "the log writer is gone";
  EXPECT_EQ(command_line(*writer), "lumetra-mcp logs");
  EXPECT_EQ(fs::file_size(install() / "logs" / "stdout.log"), 64U * 1024);
  EXPECT_EQ(run({"stop"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !log_writer(); }, 10s));
}

// A killed log writer, then a crash of the runtime: the restarted runtime gets working
// streams, starts, and the service logs what happened.
TEST_F(ServiceLifecycleTest, AKilledLogWriterLeavesTheServiceWorking) {
  fs::create_directories(burrito());
  // Each runtime writes to both streams once it listens, and ends when it cannot.
  write_faults(faults_file(), {{"flood_output", 4096}});
  // The update worker's first check follows the runtime's validation: a check on record
  // tells that the service runs its validated runtime. (The check may come before `start`
  // returns, so the test waits for its record, not for a request made after the start.)
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_AUTO_UPDATE"] = "1";
  ASSERT_EQ(run(start).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return state().last_checked_unix_ms.has_value(); }, k_event_wait));
  const auto pid = service_pid();
  const auto writer = log_writer();
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(send_signal(*writer, SIGKILL));
  ASSERT_TRUE(eventually([&] { return !log_writer(); }, 10s));
  ASSERT_TRUE(send_signal(last_runtime(), SIGKILL));
  ASSERT_TRUE(eventually([&] { return runtime_starts() == 2; }, k_event_wait)) << err_log();
  EXPECT_TRUE(
      eventually([&] { return read_events(events_file(), "flooded").size() == 2; }, k_event_wait))
      << "the restarted runtime could write";
  EXPECT_TRUE(eventually([&] { return healthy(); }, k_event_wait));
  EXPECT_EQ(runtime_starts(), 2U);
  EXPECT_EQ(service_pid(), pid);
  EXPECT_TRUE(is_service(*pid));
  EXPECT_THAT(err_log(), HasSubstr("Lumetra MCP log writer has ended; the service's output now "
                                   "goes to its log files directly."));
  EXPECT_THAT(err_log(), HasSubstr("Lumetra MCP runtime ended (signal: 9); restarting in"));
  const RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
  EXPECT_FALSE(is_service(*pid));
}

// A command that holds the control lock and stopped (a `start` suspended with Ctrl-Z): a
// start or restart says what it waits for and who holds it, and gives up naming it. The
// running service is left as it was.
class StoppedHolderTest : public ServiceLifecycleTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppedHolderTest, SaysWhoHoldsTheLockAndGivesUp) {
  fs::create_directories(burrito());
  ASSERT_EQ(run({"start"}).exit_code, 0);
  const auto pid = service_pid();
  BackgroundProcess holder(helper_binary("lock_holder"),
                           RunOptions{.args = {(install() / "lumetra.lock").string()}});
  ASSERT_TRUE(holder.wait_for_line("locked", 10s));
  ASSERT_TRUE(send_signal(holder.pid(), SIGSTOP));
  RunOptions waiting = options({GetParam()});
  waiting.env["LUMETRA_MCP_TEST_LOCK_WAIT_MS"] = "3000";
  const RunResult result = run(waiting);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            fmt::format("… waiting for another lumetra-mcp command (PID {0}) to finish…\n"
                        "lumetra-mcp: gave up waiting for another lumetra-mcp command (PID {0}) "
                        "after 3 seconds: it holds {1}\n",
                        holder.pid(), (install() / "lumetra.lock").string()));
  EXPECT_EQ(service_pid(), pid);
  EXPECT_TRUE(healthy());
  (void)send_signal(holder.pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Commands, StoppedHolderTest, ::testing::Values("start", "restart"),
                         [](const auto& row) { return std::string(row.param); });

// `serve` waiting for the update lock says so in its log, naming the holder; the start goes
// on once the holder lets go.
TEST_F(ServiceLifecycleTest, AServeWaitingForTheUpdateLockLogsItsHolder) {
  fs::create_directories(burrito());
  fs::create_directories(data() / "update");
  auto holder = std::make_unique<BackgroundProcess>(
      helper_binary("lock_holder"),
      RunOptions{.args = {(data() / "update" / "update.lock").string()}});
  ASSERT_TRUE(holder->wait_for_line("locked", 10s));
  const int holder_pid = holder->pid();
  BackgroundProcess start(lumetra_binary(), options({"start"}));
  EXPECT_TRUE(eventually(
      [&] {
        return err_log().find(fmt::format("waiting for the runtime update lock, held by PID {}",
                                          holder_pid)) != std::string::npos;
      },
      30s))
      << err_log();
  holder.reset();
  EXPECT_EQ(start.wait(60s), 0);
  remember_service();
  EXPECT_TRUE(healthy());
}

// A runtime that passed its validation and then crashes again and again: each end, each
// restart with the budget left, and the end of the service are in its log.
TEST_F(ServiceLifecycleTest, CrashesAndTheEndOfTheServiceAreLogged) {
  fs::create_directories(burrito());
  write_faults(faults_file(), {{"crash_after_ready_ms", 3000}, {"crash_exit_code", 3}});
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_TEST_BACKOFF_BASE_MS"] = "10";
  ASSERT_EQ(run(start).exit_code, 0);
  const auto pid = service_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(eventually([&] { return !is_service(*pid); }, 60s));
  const std::string log = err_log();
  EXPECT_EQ(count_of(log, "Lumetra MCP runtime ended (exit code: 3)"), 6U) << log;
  for (int left = 4; left >= 0; --left) {
    EXPECT_THAT(log, HasSubstr(fmt::format("restarts left: {} of 5", left)));
  }
  EXPECT_THAT(log, HasSubstr("Lumetra MCP service ended: the runtime ended (exit code: 3) 6 "
                             "times within 60 seconds"));
  const auto report = nlohmann::json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(report["running"], false);
}

// A download cut short, by a stop of the service or a kill of `update`: the next start goes
// back to the phase the check came from, and `status` shows no download.
class CutShortDownloadTest : public ServiceLifecycleTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(CutShortDownloadTest, TheNextStartGoesBackToThePhaseBefore) {
  const std::string row = GetParam();
  fs::create_directories(burrito());
  RunOptions start = options({"start"});
  if (row == "ServiceStopped") {
    start.env["LUMETRA_MCP_AUTO_UPDATE"] = "1";
    start.env["LUMETRA_MCP_UPDATE_INTERVAL_SECONDS"] = "1";
  }
  ASSERT_EQ(run(start).exit_code, 0);
  ASSERT_TRUE(
      eventually([&] { return state().phase == runtime::UpdatePhase::UpToDate; }, k_event_wait));
  m_site.host().set_behaviour(ReleaseSite::artifact_path("4.8.0"), {.hold = true});
  publish_standin(m_site, "4.8.0", {.sequence = 2});
  std::unique_ptr<BackgroundProcess> update;
  if (row == "UpdateKilled") {
    update = std::make_unique<BackgroundProcess>(lumetra_binary(), options({"update"}));
  }
  ASSERT_TRUE(
      eventually([&] { return state().phase == runtime::UpdatePhase::Downloading; }, k_event_wait));
  ASSERT_TRUE(m_site.host().wait_held(1, 30s));
  if (update) {
    update->kill(SIGKILL);
    (void)update->wait(10s);
  }
  ASSERT_EQ(run({"stop"}).exit_code, 0);
  m_site.host().release_held();
  m_site.host().clear_behaviours();

  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(state().phase, runtime::UpdatePhase::UpToDate);
  EXPECT_EQ(running_version(), "4.7.0");
  const RunResult status = run({"status"});
  EXPECT_THAT(status.out, Not(HasSubstr("downloading")));
  EXPECT_THAT(status.out, HasSubstr("up to date"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutShortDownloadTest,
                         ::testing::Values("ServiceStopped", "UpdateKilled"),
                         [](const auto& row) { return std::string(row.param); });

} // namespace
} // namespace lumetra::test
