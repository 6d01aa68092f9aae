// `serve --http` keeps control of its runtime end to end: a shutdown signal ends it promptly
// whatever it waits for, a crashed runtime comes back from its placed copy without the
// network (and through the restart budget when it needs the network), and a start whose
// runtime ended is a failed start whoever else answers on the port.
#include "e2e/update_service_fixture.hpp"

#include "support/eventually.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class ServeRecoveryTest : public UpdateServiceTest {
protected:
  // `serve --http` on `m_port`; the update worker stays off unless `worker`.
  RunOptions serve_options(const Env& extra = {}, bool worker = false) const {
    RunOptions run = options({"serve", "--http", "--port", std::to_string(m_port)});
    if (!worker) {
      run.env["LUMETRA_MCP_AUTO_UPDATE"] = "0";
    }
    for (const auto& [name, value] : extra) {
      run.env[name] = value;
    }
    return run;
  }
  // `serve` on release 1.0.0 once it validated its runtime: the worker, which only a healthy
  // start releases, has fetched the manifest after the selection did.
  std::unique_ptr<BackgroundProcess> serve_validated(const Env& extra) {
    publish_standin(m_site, "1.0.0", {.sequence = 1});
    m_port = free_port();
    auto serve = std::make_unique<BackgroundProcess>(lumetra_binary(), serve_options(extra, true));
    EXPECT_TRUE(eventually([&] { return manifest_requests() >= 2; }, k_event_wait)) << notices();
    EXPECT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, k_event_wait))
        << notices();
    return serve;
  }
  std::vector<json> events_named(const std::string& kind) const {
    return read_events(events_file(), kind);
  }
  std::vector<platform::Pid> runtime_pids() const { return started_pids(events_file()); }
  std::size_t artifact_requests() {
    const auto paths = m_site.host().paths();
    return static_cast<std::size_t>(std::ranges::count(paths, ReleaseSite::artifact_path("1.0.0")));
  }
  // The temporaries of downloads and placements left anywhere in the data folder.
  std::vector<std::string> leftover_temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".download.") != std::string::npos ||
          name.find(".extracting.") != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }
};

// Where `serve` is when the signal arrives.
enum class Phase { Download, UpdateLockHeld, PlacementLockHeld, Validation, Backoff };

struct ShutdownCase {
  Phase phase;
  int signal;
};

std::string shutdown_case_text(const ShutdownCase& c) {
  const char* phase = c.phase == Phase::Download            ? "DownloadAt4KiBPerSecond"
                      : c.phase == Phase::UpdateLockHeld    ? "WaitForTheUpdateLock"
                      : c.phase == Phase::PlacementLockHeld ? "WaitForThePlacementLock"
                      : c.phase == Phase::Validation        ? "HealthValidation"
                                                            : "RestartBackoff";
  return fmt::format("{}_{}", phase, c.signal == SIGTERM ? "Sigterm" : "Sigint");
}
std::string shutdown_case_name(const ::testing::TestParamInfo<ShutdownCase>& info) {
  return shutdown_case_text(info.param);
}
void PrintTo(const ShutdownCase& c, std::ostream* out) {
  *out << shutdown_case_text(c);
}

class ServeShutdownTest : public ServeRecoveryTest,
                          public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ServeShutdownTest, EndsWithinTwoAndAHalfSecondsLeavingNothingBehind) {
  const ShutdownCase c = GetParam();
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  m_port = free_port();
  Env extra;
  std::unique_ptr<BackgroundProcess> holder;
  switch (c.phase) {
  case Phase::Download:
    m_site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                {.drip_bytes = 4096, .drip_interval = 1000ms});
    break;
  case Phase::UpdateLockHeld:
  case Phase::PlacementLockHeld: {
    const fs::path lock = c.phase == Phase::UpdateLockHeld
                              ? data() / "update" / "update.lock"
                              : data() / "locks" / "runtime-1.0.0.lock";
    fs::create_directories(lock.parent_path());
    holder = std::make_unique<BackgroundProcess>(helper_binary("lock_holder"),
                                                 RunOptions{.args = {lock.string()}});
    ASSERT_TRUE(holder->wait_for_line("locked", 10s));
    break;
  }
  case Phase::Validation:
    write_faults(faults_file(), {{"never_ready", true}});
    m_health_timeout = "600";
    break;
  case Phase::Backoff:
    // Healthy first, then a crash and a long delay.
    write_faults(faults_file(), {{"crash_after_ready_ms", 1000}, {"crash_exit_code", 3}});
    extra["LUMETRA_MCP_TEST_BACKOFF_BASE_MS"] = "600000";
    break;
  }
  BackgroundProcess serve(lumetra_binary(), serve_options(extra));
  const auto in_phase = [&] {
    switch (c.phase) {
    case Phase::Download:
      for (const LoggedRequest& request : m_site.host().requests()) {
        if (request.path == ReleaseSite::artifact_path("1.0.0") && request.bytes_sent > 0) {
          return true;
        }
      }
      return false;
    case Phase::UpdateLockHeld:
      return read_text(install() / "lumetra.pid") == std::to_string(serve.pid());
    case Phase::PlacementLockHeld:
      return std::ranges::count(m_site.host().paths(), ReleaseSite::path("manifest.sig")) > 0;
    case Phase::Validation:
      for (const json& request : events_named("request")) {
        if (request.value("path", "") == "/healthz") {
          return true;
        }
      }
      return false;
    case Phase::Backoff:
      return !events_named("exit").empty() && all_gone(runtime_pids());
    }
    return false;
  };
  ASSERT_TRUE(eventually(in_phase, k_event_wait)) << notices();

  const auto asked = Clock::now();
  ASSERT_TRUE(send_signal(serve.pid(), c.signal));
  EXPECT_EQ(serve.wait(10s), 0) << notices();
  EXPECT_LT(Clock::now() - asked, 2500ms) << notices();
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
  EXPECT_TRUE(all_gone(runtime_pids()));
}

INSTANTIATE_TEST_SUITE_P(InEveryPhase, ServeShutdownTest,
                         ::testing::Values(ShutdownCase{Phase::Download, SIGTERM},
                                           ShutdownCase{Phase::Download, SIGINT},
                                           ShutdownCase{Phase::UpdateLockHeld, SIGTERM},
                                           ShutdownCase{Phase::UpdateLockHeld, SIGINT},
                                           ShutdownCase{Phase::PlacementLockHeld, SIGTERM},
                                           ShutdownCase{Phase::PlacementLockHeld, SIGINT},
                                           ShutdownCase{Phase::Validation, SIGTERM},
                                           ShutdownCase{Phase::Validation, SIGINT},
                                           ShutdownCase{Phase::Backoff, SIGTERM},
                                           ShutdownCase{Phase::Backoff, SIGINT}),
                         shutdown_case_name);

// The runtime is killed while its cache copy is gone and the channel answers 503: an intact
// placed copy runs again without a request; a damaged one needs the network, whose failures
// are counted restarts until it answers again.
struct CrashCase {
  const char* name;
  bool damage_placed_copy;
};

std::string crash_case_name(const ::testing::TestParamInfo<CrashCase>& info) {
  return info.param.name;
}
void PrintTo(const CrashCase& c, std::ostream* out) {
  *out << c.name;
}

class CrashRestartTest : public ServeRecoveryTest,
                         public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashRestartTest, ACrashedRuntimeIsBackWhileTheChannelIsDown) {
  const CrashCase c = GetParam();
  auto serve = serve_validated({{"LUMETRA_MCP_TEST_BACKOFF_BASE_MS", "300"}});
  ASSERT_EQ(running_version(), "1.0.0") << notices();

  fs::remove(data() / "base" / "1.0.0" / "lumetra_mcp");
  if (c.damage_placed_copy) {
    // A new file in its place: the running one is not written to.
    const fs::path placed = data() / "runtime" / "1.0.0" / "lumetra_mcp";
    fs::remove(placed);
    m_temp.write(fs::relative(placed, m_temp.path()).string(), "damaged");
  }
  m_site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.status = 503});
  const std::size_t requests_before = artifact_requests();
  const auto first = runtime_pids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(send_signal(first[0], SIGKILL));

  if (c.damage_placed_copy) {
    // Two refused downloads, each a counted restart; then the channel is back.
    ASSERT_TRUE(eventually([&] { return artifact_requests() >= requests_before + 2; }, 20s))
        << notices();
    EXPECT_THAT(notices(), HasSubstr("Lumetra MCP runtime 1.0.0 could not be started: "));
    m_site.host().clear_behaviours();
  }
  EXPECT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, k_event_wait)) << notices();
  EXPECT_EQ(runtime_pids().size(), 2u);
  if (!c.damage_placed_copy) {
    EXPECT_EQ(artifact_requests(), requests_before) << "the placed copy ran without the network";
  }
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0) << notices();
}

INSTANTIATE_TEST_SUITE_P(WithTheCacheGone, CrashRestartTest,
                         ::testing::Values(CrashCase{"PlacedCopyIntact", false},
                                           CrashCase{"PlacedCopyDamaged", true}),
                         crash_case_name);

// The runtime is killed and, before its restart, another runtime of the same release takes
// the port: the new start cannot listen and ends, and the other one's healthy answer does not
// make it a healthy start, also while the new runtime still runs before it tries to listen.
TEST_F(ServeRecoveryTest, AStartWhoseRuntimeEndedFailsWhoeverAnswersOnThePort) {
  // The restart waits 5 s: time for the other runtime to start and take the port first.
  auto serve = serve_validated({{"LUMETRA_MCP_TEST_BACKOFF_BASE_MS", "5000"}});
  ASSERT_EQ(running_version(), "1.0.0") << notices();
  const auto first = runtime_pids();
  ASSERT_EQ(first.size(), 1u);
  // The restarted runtime runs for 3 s before it tries the port, while the other answers.
  write_faults(faults_file(), {{"listen_after_ms", 3000}});
  ASSERT_TRUE(send_signal(first[0], SIGKILL));
  ASSERT_TRUE(eventually([&] { return all_gone(first) && running_version().empty(); }, 10s));

  const fs::path other_events = m_temp.path() / "other-events.jsonl";
  BackgroundProcess other(
      standin_runtime_binary(),
      RunOptions{.args = {"--http", "--port", std::to_string(m_port)},
                 .env = {{"LUMETRA_MCP_VERSION", "1.0.0"},
                         {std::string(k_standin_events_env), other_events.string()}}});
  remember(other.pid());
  ASSERT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, 10s));

  EXPECT_EQ(serve->wait(30s), 1) << notices();
  EXPECT_THAT(notices(), HasSubstr("runtime exited before becoming healthy: exit code: 4"));
  EXPECT_EQ(runtime_pids().size(), 2u) << "the start that could not listen was not retried";
  EXPECT_EQ(running_version(), "1.0.0") << "the other runtime was left alone";
  other.kill(SIGTERM);
  EXPECT_EQ(other.wait(10s), 0);
}

} // namespace
} // namespace lumetra::test
