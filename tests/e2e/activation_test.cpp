// Activations of a running `serve --http` end to end: the release that is committed or rolled
// back is the one that was validated and runs, whatever is published or staged while a slow
// validation goes on; a runtime that crashes while the worker downloads is back at once; and
// a health answer that trickles cannot hold the validation or a shutdown; and a new release
// that cannot even be started is rolled back like one that fails its health check.
#include "e2e/update_service_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::UpdatePhase;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Who tries to stage release 3.0.0 while release 2.0.0 is being validated.
enum class Stager { Worker, Command, Nothing };

struct IdentityCase {
  Stager stager;
  bool validated_healthy; // whether 2.0.0 passes its validation
};

std::string case_text(const IdentityCase& c) {
  const char* stager = c.stager == Stager::Worker    ? "Worker"
                       : c.stager == Stager::Command ? "UpdateCommand"
                                                     : "Nothing";
  return fmt::format("{}Stages_{}", stager, c.validated_healthy ? "Healthy" : "Fails");
}
std::string case_name(const ::testing::TestParamInfo<IdentityCase>& info) {
  return case_text(info.param);
}
void PrintTo(const IdentityCase& c, std::ostream* out) {
  *out << case_text(c);
}

class ActivationIdentityTest : public UpdateServiceTest,
                               public ::testing::WithParamInterface<IdentityCase> {
protected:
  // Samples the state from the first sight of 2.0.0 under validation to its outcome: the
  // validation is live all along, so the state must stay as it began it. The first state
  // past it may be a later check's (the samples are far apart on a loaded machine), so
  // what ends the sampling is the outcome of 2.0.0 being on record, whatever the phase. The
  // state that first holds it is `outcome`: the worker's next check may follow within a second.
  void expect_validation_untouched(bool validated_healthy, runtime::UpdateState& outcome) {
    const auto deadline = Clock::now() + 40s;
    while (Clock::now() < deadline) {
      const runtime::UpdateState now = state();
      if (validation_outcome_recorded(now, validated_healthy)) {
        outcome = now;
        return;
      }
      ASSERT_EQ(runtime::json_text(now.phase), "validating") << notices();
      ASSERT_TRUE(now.pending);
      ASSERT_EQ(now.pending->version, "2.0.0") << "staged over the release being validated";
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the validation of 2.0.0 never ended\n" << notices();
  }
  // A passed validation commits 2.0.0 as the known good release; a failed one records its
  // failure. Either stays on record until 3.0.0, which only follows, is committed.
  static bool validation_outcome_recorded(const runtime::UpdateState& now, bool healthy) {
    const bool after_3 = now.active && now.active->version == "3.0.0";
    if (healthy) {
      return after_3 || (now.active && now.active->version == "2.0.0");
    }
    return after_3 || (now.last_failure && now.last_failure->version == "2.0.0");
  }
  // What runs, `active` and `last_known_good` all name `version`.
  bool settled_on(const std::string& version) {
    const runtime::UpdateState now = state();
    return now.active && now.active->version == version && now.last_known_good &&
           now.last_known_good->version == version && running_version() == version;
  }
};

TEST_P(ActivationIdentityTest, TheCommittedReleaseIsTheValidatedOneThatRuns) {
  const IdentityCase c = GetParam();
  m_health_timeout = "8";
  const json slow_c = {{"ready_after_ms", 2500}};
  const json b = c.validated_healthy ? json{{"ready_after_ms", 5000}} : json{{"never_ready", true}};
  write_faults(faults_file(), {{"versions", {{"2.0.0", b}, {"3.0.0", slow_c}}}});
  auto serve = serve_on_first_release();
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  ASSERT_TRUE(eventually([&] { return state().phase == UpdatePhase::Validating; }, k_event_wait))
      << notices();

  if (c.stager != Stager::Nothing) {
    publish_standin(m_site, "3.0.0", {.sequence = 3});
  }
  if (c.stager == Stager::Command) {
    // `update` waits for the service's activation and says how it ended as its own outcome.
    const RunResult update = run_lumetra(options({"update"}));
    EXPECT_THAT(update.err, HasSubstr("Waiting for the update the Lumetra MCP service is running"));
    if (c.validated_healthy) {
      EXPECT_EQ(update.exit_code, 0) << update.out << update.err;
      EXPECT_THAT(update.out, HasSubstr("2.0.0 installed by the service"));
    } else {
      EXPECT_EQ(update.exit_code, 1) << update.out << update.err;
      EXPECT_THAT(update.out, HasSubstr("runtime 2.0.0 failed its activation and was rolled back "
                                        "to 1.0.0: activation failed: "));
    }
  }
  runtime::UpdateState after = runtime::UpdateState::make_default();
  expect_validation_untouched(c.validated_healthy, after);
  if (HasFatalFailure()) {
    return;
  }
  const std::string ran = c.validated_healthy ? "2.0.0" : "1.0.0";
  (void)notices_with(c.validated_healthy
                         ? "Lumetra MCP runtime 2.0.0 passed health validation and is active.\n"
                         : "Lumetra MCP runtime 2.0.0 failed validation; rolling back to 1.0.0.\n");
  ASSERT_TRUE(after.active && after.last_known_good);
  EXPECT_EQ(after.active->version, ran);
  EXPECT_EQ(after.last_known_good->version, "1.0.0") << "the fallback through a probation";

  // 3.0.0 was left for the next check, which activates it through its own validation.
  const std::string last = c.stager == Stager::Nothing ? ran : "3.0.0";
  ASSERT_TRUE(more_checks(2));
  EXPECT_TRUE(eventually([&] { return settled_on(last); }, 40s))
      << "running " << running_version() << "\n"
      << notices();
  EXPECT_EQ(starts_of("2.0.0"), 1u);
  if (c.stager != Stager::Nothing) {
    const auto starts = starts_of_release("3.0.0");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"].value("LUMETRA_MCP_RESOLVED_VERSION", ""), "3.0.0");
    EXPECT_THAT(notices_with("Lumetra MCP runtime 3.0.0 passed health validation"),
                HasSubstr("Lumetra MCP runtime 3.0.0 passed health validation and is active.\n"));
  }
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DuringASlowValidation, ActivationIdentityTest,
    ::testing::Values(IdentityCase{Stager::Worker, true}, IdentityCase{Stager::Worker, false},
                      IdentityCase{Stager::Command, true}, IdentityCase{Stager::Command, false},
                      IdentityCase{Stager::Nothing, true}, IdentityCase{Stager::Nothing, false}),
    case_name);

using ServiceAvailabilityTest = UpdateServiceTest;

// A slow download of the worker holds nothing that restarting the active release after a
// crash needs.
TEST_F(ServiceAvailabilityTest, ACrashDuringASlowDownloadIsRestartedAfterTheBackoff) {
  auto serve = serve_on_first_release();
  m_site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"),
                              {.drip_bytes = 4096, .drip_interval = 1000ms});
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  ASSERT_TRUE(eventually(
      [&] {
        const auto paths = m_site.host().paths();
        return state().phase == UpdatePhase::Downloading &&
               std::ranges::count(paths, ReleaseSite::artifact_path("2.0.0")) > 0;
      },
      30s));
  const auto starts = starts_of_release("1.0.0");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_TRUE(send_signal(starts[0].value("pid", 0), SIGKILL));
  ASSERT_TRUE(eventually([&] { return running_version().empty(); }, 10s));
  // The first restart waits 1 s; the rest is the start and its validation.
  EXPECT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, 8s)) << notices();
  EXPECT_EQ(state().phase, UpdatePhase::Downloading) << "the download goes on";
  EXPECT_EQ(starts_of("1.0.0"), 2u);
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0) << notices();
}

// How the pending release 2.0.0 fails its start, and what `last_failure` then says.
enum class BadRelease { NotExecutable, ExitsAtOnce };

struct BadReleaseCase {
  BadRelease kind;
  std::string cause;
};

std::string bad_release_name(const ::testing::TestParamInfo<BadReleaseCase>& info) {
  switch (info.param.kind) {
  case BadRelease::NotExecutable:
    return "NotAnExecutableForThisMachine";
  case BadRelease::ExitsAtOnce:
    return "RuntimeExitsAtOnce";
  }
  return "Unknown";
}
void PrintTo(const BadReleaseCase& c, std::ostream* out) {
  *out << c.cause;
}

class BadPendingReleaseTest : public UpdateServiceTest,
                              public ::testing::WithParamInterface<BadReleaseCase> {
protected:
  // 1.0.0 installed (active, known good), 2.0.0 staged by `update` for the next start.
  void install_then_stage_bad_release(BadRelease kind) {
    publish_standin(m_site, "1.0.0", {.sequence = 1});
    const RunResult base = run_lumetra(options({"install-base"}));
    ASSERT_EQ(base.exit_code, 0) << base.err;
    if (kind == BadRelease::NotExecutable) {
      m_site.publish("2.0.0", "these bytes are no program for this machine\n", {.sequence = 2});
    } else {
      publish_standin(m_site, "2.0.0", {.sequence = 2});
    }
    if (kind == BadRelease::ExitsAtOnce) {
      write_faults(faults_file(), {{"versions", {{"2.0.0", {{"exit_code", 4}}}}}});
    }
    const RunResult staged = run_lumetra(options({"update"}));
    ASSERT_EQ(staged.exit_code, 0) << staged.out << staged.err;
    ASSERT_EQ(state().phase, UpdatePhase::Staged);
  }
  std::size_t rollbacks() const {
    return count_of(notices(), "Lumetra MCP runtime 2.0.0 failed validation; rolling back to "
                               "1.0.0.\n");
  }
};

// The staged release's start fails however it fails (no program for this machine, a
// runtime that ends at once; a placement that this machine cannot write is none of the
// release's fault, see release_trial_test.cpp): each attempt is a failed
// activation, rolled back to 1.0.0, which keeps serving, and held back by the rule of the
// update check: tried by the start that found it staged and once more by the worker's first
// check, whose failure then holds it back for the rest of this process's life.
TEST_P(BadPendingReleaseTest, TheLastKnownGoodKeepsServingAndTheReleaseIsHeldBack) {
  const BadReleaseCase c = GetParam();
  install_then_stage_bad_release(c.kind);
  if (HasFatalFailure()) {
    return;
  }
  m_port = free_port();
  BackgroundProcess serve(lumetra_binary(),
                          options({"serve", "--http", "--port", std::to_string(m_port)}));

  ASSERT_TRUE(eventually(
      [&] {
        const runtime::UpdateState now = state();
        return now.last_failure && now.last_failure->attempts == 2 && !now.pending;
      },
      60s))
      << notices();
  EXPECT_THAT(notices_with("is not being retried automatically (activation failure, 2 "
                           "attempt(s))"),
              HasSubstr("Lumetra MCP runtime 2.0.0 is not being retried automatically"));
  ASSERT_TRUE(more_checks(2));
  EXPECT_EQ(running_version(), "1.0.0") << notices();
  const runtime::UpdateState after = state();
  ASSERT_TRUE(after.active && after.last_known_good && after.last_failure);
  EXPECT_EQ(after.active->version, "1.0.0");
  EXPECT_EQ(after.last_known_good->version, "1.0.0");
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.last_failure->version, "2.0.0");
  EXPECT_EQ(after.last_failure->failure_class, runtime::FailureClass::Activation);
  EXPECT_EQ(after.last_failure->attempts, 2u);
  EXPECT_THAT(after.last_failure->message, HasSubstr("activation failed: "));
  EXPECT_THAT(after.last_failure->message, HasSubstr(c.cause));
  EXPECT_EQ(rollbacks(), 2u) << notices();
  EXPECT_EQ(starts_of("2.0.0"), c.kind == BadRelease::ExitsAtOnce ? 2u : 0u);
  serve.kill(SIGTERM);
  EXPECT_EQ(serve.wait(10s), 0) << notices();
}

INSTANTIATE_TEST_SUITE_P(
    AsThePendingRelease, BadPendingReleaseTest,
    ::testing::Values(BadReleaseCase{BadRelease::NotExecutable, "Exec format error"},
                      BadReleaseCase{BadRelease::ExitsAtOnce,
                                     "runtime exited before becoming healthy: exit code: 4"}),
    bad_release_name);

using HealthDeadlineTest = UpdateServiceTest;

// A /healthz that sends a byte every 0.8 s never stalls a transfer, yet each request ends
// after its 2 s, so the validation answers a shutdown at its next wait.
TEST_F(HealthDeadlineTest, ATricklingHealthAnswerCannotHoldTheValidationOrAShutdown) {
  write_faults(faults_file(), {{"healthz_drip_ms", 800}});
  m_health_timeout = "60";
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  m_port = free_port();
  BackgroundProcess serve(lumetra_binary(),
                          options({"serve", "--http", "--port", std::to_string(m_port)}));
  const auto health_requests = [&] {
    std::size_t count = 0;
    for (const json& event : read_events(events_file())) {
      count += event.value("event", "") == "request" && event.value("path", "") == "/healthz";
    }
    return count;
  };
  // A second request shows that the first one was given up on.
  ASSERT_TRUE(eventually([&] { return health_requests() >= 2; }, k_event_wait)) << notices();
  const auto asked = Clock::now();
  serve.kill(SIGTERM);
  EXPECT_EQ(serve.wait(20s), 0) << notices();
  EXPECT_LT(Clock::now() - asked, 5s);
}

} // namespace
} // namespace lumetra::test
