// The background update worker of `lumetra-mcp serve` end to end: the built binary runs the
// stand-in runtime from a release host on 127.0.0.1 and checks it again every second, so
// that a release published while it runs is found, staged, restarted onto and validated.
#include "e2e/update_service_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::UpdatePhase;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using UpdateWorkerTest = UpdateServiceTest;

TEST_F(UpdateWorkerTest, ANewerReleaseIsStagedRestartedOntoValidatedAndCommitted) {
  auto serve = serve_on_first_release();
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  ASSERT_TRUE(eventually(
      [&] { return running_version() == "2.0.0" && state().phase == UpdatePhase::Updated; },
      k_event_wait))
      << notices();
  const runtime::UpdateState after = state();
  EXPECT_EQ(after.active->version, "2.0.0");
  EXPECT_EQ(after.previous->version, "1.0.0");
  // The known good release once 2.0.0 has run through its first restart window.
  EXPECT_TRUE(eventually([&] { return state().last_known_good->version == "2.0.0"; }, 30s))
      << notices();
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(starts_of("2.0.0"), 1u);
  const std::string said =
      notices_with("Lumetra MCP runtime 2.0.0 passed health validation and is active.\n");
  EXPECT_THAT(said,
              HasSubstr("Lumetra MCP runtime 2.0.0 downloaded; restarting to activate it.\n"));
  EXPECT_THAT(said,
              HasSubstr("Lumetra MCP runtime 2.0.0 passed health validation and is active.\n"));
  EXPECT_LT(said.find("restarting to activate"), said.find("passed health validation"));

  // Later checks find it active and leave it running.
  ASSERT_TRUE(more_checks(2));
  // The manifest fetch is seen while that check is still under way (phase "checking").
  EXPECT_TRUE(eventually([&] { return state().phase == UpdatePhase::UpToDate; }, k_event_wait));
  EXPECT_EQ(starts_of("2.0.0"), 1u);
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

TEST_F(UpdateWorkerTest, ANewerReleaseThatFailsHealthIsRolledBackAndNotRetried) {
  write_faults(faults_file(), {{"versions", {{"2.0.0", {{"exit_code", 3}}}}}});
  auto serve = serve_on_first_release();
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  // The phase says "rolled back" only until the next check begins, which a loaded machine
  // can bring before a look at it: the failure booked against 2.0.0 is what stays.
  ASSERT_TRUE(eventually(
      [&] {
        const runtime::UpdateState now = state();
        return now.last_failure && now.last_failure->version == "2.0.0" && now.active &&
               now.active->version == "1.0.0";
      },
      k_event_wait))
      << notices();
  ASSERT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, k_event_wait));
  const runtime::UpdateState rolled_back = state();
  ASSERT_TRUE(rolled_back.last_failure);
  EXPECT_EQ(rolled_back.last_failure->version, "2.0.0");
  EXPECT_EQ(rolled_back.last_failure->sequence, 2u);
  EXPECT_EQ(rolled_back.last_failure->failure_class, runtime::FailureClass::Activation);
  EXPECT_EQ(rolled_back.last_failure->attempts, 1u);
  EXPECT_EQ(rolled_back.active->version, "1.0.0");

  // Recorded after this process's first check: held back at every later check.
  ASSERT_TRUE(more_checks(3));
  EXPECT_EQ(starts_of("2.0.0"), 1u) << notices();
  EXPECT_EQ(state().phase, UpdatePhase::Checking);
  EXPECT_EQ(state().last_failure->attempts, 1u);
  const std::string said = notices_with("is not being retried automatically");
  EXPECT_THAT(said,
              HasSubstr("Lumetra MCP runtime 2.0.0 failed validation; rolling back to 1.0.0.\n"));
  EXPECT_GE(count_of(said, "Lumetra MCP runtime 2.0.0 is not being retried automatically "
                           "(Activation failure, 1 attempt(s)): activation failed: runtime "
                           "exited before becoming healthy: exit code: 3\n"),
            2u);
  EXPECT_EQ(running_version(), "1.0.0");
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

TEST_F(UpdateWorkerTest, ATamperedNewerReleaseIsNeverStagedAndTheRuntimeIsUntouched) {
  const struct {
    const char* name;
    std::function<void(ReleaseSite&)> tamper;
    std::string error;          // part of the recorded error
    std::string failed_version; // the version the integrity failure is booked against
  } cases[] = {
      {"artifact bytes",
       [](ReleaseSite& site) {
         // The wrong bytes are in place before the manifest names the release, so the
         // running worker can never fetch the true ones first.
         site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"),
                                   {.body = standin_runtime_bytes("2.0.1")});
         publish_standin(site, "2.0.0", {.sequence = 2});
       },
       "downloaded runtime", "2.0.0"},
      {"manifest after signing",
       [](ReleaseSite& site) {
         publish_standin(
             site, "2.0.0",
             {.sequence = 2, .hooks = {.after_signing = [](std::string& bytes) { bytes += " "; }}});
       },
       "signature", "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_temp.path() / "data");
    fs::remove(events_file());
    auto serve = serve_on_first_release();
    const std::size_t first_starts = starts_of("1.0.0");
    c.tamper(m_site);
    ASSERT_TRUE(eventually([&] { return state().last_failure.has_value(); }, k_event_wait))
        << notices();
    const runtime::UpdateState failed = state();
    EXPECT_EQ(failed.last_failure->failure_class, runtime::FailureClass::Integrity);
    EXPECT_EQ(failed.last_failure->version, c.failed_version);
    EXPECT_THAT(failed.last_failure->message, HasSubstr(c.error));
    EXPECT_FALSE(failed.pending);
    EXPECT_FALSE(fs::exists(data() / "base" / "2.0.0" / "lumetra_mcp"));
    ASSERT_TRUE(more_checks(2));
    EXPECT_FALSE(state().pending);
    EXPECT_EQ(starts_of("1.0.0"), first_starts) << "the running runtime was never restarted";
    EXPECT_EQ(starts_of("2.0.0"), 0u);
    EXPECT_EQ(running_version(), "1.0.0");
    EXPECT_THAT(notices_with("Lumetra MCP automatic update check failed: "),
                HasSubstr("Lumetra MCP automatic update check failed: "));
    serve->kill(SIGTERM);
    EXPECT_EQ(serve->wait(10s), 0);
    m_site.host().clear_behaviours();
  }
}

// A stop of the service while the worker downloads cancels the transfer: the process ends
// promptly and leaves no half-written cache behind.
TEST_F(UpdateWorkerTest, AShutdownDuringADownloadEndsTheServicePromptly) {
  auto serve = serve_on_first_release();
  m_site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"), {.hold = true});
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  ASSERT_TRUE(eventually([&] { return state().phase == UpdatePhase::Downloading; }, k_event_wait));
  ASSERT_TRUE(m_site.host().wait_held(1, 30s)) << "the artifact request is not waiting";
  const auto asked = Clock::now();
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0) << notices();
  EXPECT_LT(Clock::now() - asked, 5s);
  m_site.host().release_held();
  EXPECT_FALSE(state().pending);
  EXPECT_THAT(notices(), ::testing::Not(HasSubstr("automatic update check failed")));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data() / "base" / "2.0.0", ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(UpdateWorkerTest, NoCheckRunsWhenAutoUpdateIsOff) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  m_port = free_port();
  RunOptions run = options({"serve", "--http", "--port", std::to_string(m_port)});
  run.env["LUMETRA_MCP_AUTO_UPDATE"] = "0";
  BackgroundProcess serve(lumetra_binary(), run);
  ASSERT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, k_event_wait));
  const std::size_t after_start = manifest_requests();
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  std::this_thread::sleep_for(2500ms); // more than two intervals
  EXPECT_EQ(manifest_requests(), after_start);
  EXPECT_EQ(running_version(), "1.0.0");
  serve.kill(SIGTERM);
  EXPECT_EQ(serve.wait(10s), 0);
}

} // namespace
} // namespace lumetra::test
