// The update check against a real release host on 127.0.0.1, its retry rule, the recording
// of failed checks and the worker's settings.
#include "runtime/update_worker.hpp"

#include "runtime/artifact_cache.hpp"
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/runtime_artifact.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/sha256.hpp"
#include "runtime/state_store.hpp"

#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "support/release_site.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReleaseSite;
using ::testing::HasSubstr;

// The rule compares version and sequence, so the digest is mere filler and belongs to no real
// file.
RuntimeArtifact release_of(const std::string& version, std::uint64_t sequence) {
  return RuntimeArtifact{.version = version, .sha256 = "ab", .sequence = sequence};
}

// Always names version 2.0.0 with sequence 2, so the release to compare decides whether it
// matches. `run` tells which run of the program recorded the failure; none means that no run was
// noted.
FailedRelease failure_of(FailureClass failure_class, std::uint32_t attempts,
                         std::optional<std::string> run, number::u128 recorded = 0) {
  return FailedRelease{.version = "2.0.0",
                       .sequence = 2,
                       .failure_class = failure_class,
                       .attempts = attempts,
                       .message = "m",
                       .recorded_unix_ms = recorded,
                       .recorded_run = std::move(run)};
}

// The cases come down to three rules. Transient and Incompatible failures do not hold a release
// back, even after 9 attempts in this run. An Integrity failure does so from the first attempt,
// whichever run recorded it. An Activation failure does so when this run recorded it, or once it
// has reached 3 attempts.
TEST(RetryRuleTest, HoldsBackByClassAttemptsAndTheRunThatRecordedTheFailure) {
  const std::string this_run = "this-run";
  const std::optional<std::string> earlier = "earlier-run";
  const std::optional<std::string> before_checks; // this process's start-up, before its checks
  // A time far ahead of any clock: a failure of an earlier run recorded while the clock ran
  // ahead is still that run's.
  constexpr number::u128 ahead = 4'102'444'800'000; // 2100-01-01
  // `recorded` varies between 0 and a time far ahead to show that it has no influence: 2
  // activation failures of an earlier run stay free to retry, and 2 of this run are held back,
  // both with the same late time.
  const struct {
    FailureClass failure_class;
    std::uint32_t attempts;
    std::optional<std::string> run;
    number::u128 recorded;
    bool held_back;
  } cases[] = {
      {FailureClass::Transient, 1, earlier, 0, false},
      {FailureClass::Transient, 9, this_run, ahead, false},
      {FailureClass::Incompatible, 1, earlier, 0, false},
      {FailureClass::Incompatible, 9, this_run, ahead, false},
      {FailureClass::Integrity, 1, earlier, 0, true},
      {FailureClass::Integrity, 1, this_run, 0, true},
      {FailureClass::Activation, 1, earlier, 0, false},
      {FailureClass::Activation, 2, earlier, ahead, false},
      {FailureClass::Activation, 2, before_checks, ahead, false},
      {FailureClass::Activation, 3, earlier, 0, true},
      {FailureClass::Activation, 4, before_checks, 0, true},
      {FailureClass::Activation, 1, this_run, 0, true},
      {FailureClass::Activation, 2, this_run, ahead, true},
  };
  const RuntimeArtifact release = release_of("2.0.0", 2);
  for (const auto& c : cases) {
    EXPECT_EQ(held_back_by_failure(failure_of(c.failure_class, c.attempts, c.run, c.recorded),
                                   release, this_run),
              c.held_back)
        << display_name(c.failure_class) << " x" << c.attempts << " by " << c.run.value_or("(none)")
        << " at " << number::to_string(c.recorded);
  }
}

TEST(RetryRuleTest, OnlyAFailureOfTheSameVersionAndSequenceHoldsBack) {
  // Integrity is used because one such failure is enough, so each result below depends on the
  // match alone. The failure has no run noted.
  const FailedRelease integrity = failure_of(FailureClass::Integrity, 1, std::nullopt);
  EXPECT_TRUE(held_back_by_failure(integrity, release_of("2.0.0", 2), "run"));
  // The same version published again with a higher sequence counts as a new release and may be
  // tried.
  EXPECT_FALSE(held_back_by_failure(integrity, release_of("2.0.0", 3), "run"));
  EXPECT_FALSE(held_back_by_failure(integrity, release_of("2.0.1", 2), "run"));
}

// A number that fits 64 bits is moved into the allowed range; anything else is ignored as if the
// variable were unset. So 0 becomes the minimum, while 18446744073709551616 is not read as a large
// number but gives the derived interval.
TEST(UpdateIntervalTest, TakesAStrictNumberBoundedElseTheDerivedInterval) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> seconds; // none: the derived interval
  } cases[] = {
      {"60", 60},
      {"+60", 60},
      {"1", 1},
      {"0", k_min_update_interval},                    // never back to back
      {"18446744073709551615", k_max_update_interval}, // never an overflowing wait
      {"31622401", k_max_update_interval},             // one second past the bound
      {"31622400", 31622400},                          // the bound itself
      {"18446744073709551616", std::nullopt},          // not a 64-bit number
      {"", std::nullopt},
      {" 60", std::nullopt},
      {"60 ", std::nullopt},
      {"60s", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The derived interval depends on the data directory, so that directory has to stay the same for
  // the whole test.
  test::TempDir data("interval");
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path().string());
  env.unset("LUMETRA_MCP_UPDATE_INTERVAL_SECONDS");
  // Taken while the variable is unset, to serve as the expected value for the texts that are
  // refused.
  const std::uint64_t derived = update_interval();
  // The derived value is 3600 plus a remainder from 0 to 300, hence these limits.
  EXPECT_GE(derived, 3600u);
  EXPECT_LE(derived, 3900u);
  for (const auto& c : cases) {
    if (c.value) {
      env.set("LUMETRA_MCP_UPDATE_INTERVAL_SECONDS", *c.value);
    } else {
      env.unset("LUMETRA_MCP_UPDATE_INTERVAL_SECONDS");
    }
    // An empty `seconds` means the derived interval, and `derived` stands in for it.
    EXPECT_EQ(update_interval(), c.seconds.value_or(derived)) << c.value.value_or("(unset)");
  }
}

TEST(UpdateIntervalTest, TheDerivedIntervalFollowsTheDataDirectory) {
  test::ScopedEnv env;
  env.unset("LUMETRA_MCP_UPDATE_INTERVAL_SECONDS");
  std::vector<std::uint64_t> seen;
  for (const char* home : {"/a", "/b", "/c", "/d", "/e", "/f"}) {
    env.set("XDG_DATA_HOME", home);
    const std::string digest = crypto::sha256_hex(product_data_dir().string());
    // The first four hex digits of the path's digest give a number from 0 to 65535, and its
    // remainder by 301 is added to an hour. Digits ffff would give 65535 % 301 = 218, so 3818
    // seconds. The interval differs between installations but not between calls.
    const std::uint64_t expected = 3600 + std::stoul(digest.substr(0, 4), nullptr, 16) % 301;
    EXPECT_EQ(update_interval(), expected) << home;
    EXPECT_EQ(update_interval(), expected) << "the same on every call";
    seen.push_back(expected);
  }
  // `unique` drops equal neighbours only, so the values have to be sorted first.
  std::ranges::sort(seen);
  // `unique` returns the leftover tail, so the distance from the start of the vector to the start
  // of that tail is the number of different intervals. It has to be at least 2.
  EXPECT_GT(std::ranges::unique(seen).begin() - seen.begin(), 1) << "spread over installations";
}

// Both variables are compared exactly. Any version other than `latest` counts as pinned, so LATEST
// and a version with a leading blank turn the worker off as well. For the second variable nothing
// but a plain 0 does so: 00, false and an empty text leave it on.
TEST(AutoUpdateTest, OnlyZeroOrAPinnedVersionTurnTheWorkerOff) {
  const struct {
    std::optional<std::string> version;
    std::optional<std::string> auto_update;
    bool enabled;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {"latest", std::nullopt, true},
      {"LATEST", std::nullopt, false},    {"1.2.3", std::nullopt, false},
      {" latest", std::nullopt, false},   {std::nullopt, "0", false},
      {std::nullopt, "00", true},         {std::nullopt, "false", true},
      {std::nullopt, "", true},           {"latest", "0", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // Both variables are set or removed for each case, so a value in the environment of the test
    // run cannot change the result.
    for (const auto& [name, value] : {std::pair{"LUMETRA_MCP_VERSION", c.version},
                                      std::pair{"LUMETRA_MCP_AUTO_UPDATE", c.auto_update}}) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
    EXPECT_EQ(auto_update_enabled(), c.enabled)
        << c.version.value_or("(unset)") << " / " << c.auto_update.value_or("(unset)");
  }
}

// The check and the recording against a private data directory and a release host.
class UpdateCheckTest : public test::TempDirTest {
protected:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    // Puts the state file, the cache and the locks under the temporary directory, away from a real
    // installation.
    m_env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    m_env.set("LUMETRA_MCP_BASE_URL", m_site.url());
    m_env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1");
    // These could pin a version, allow a downgrade or point the check at other addresses; a value
    // left in the environment would make the tests follow it instead of the local site.
    for (const char* name : {"LUMETRA_MCP_PUBLIC_BASE_URL", "LUMETRA_MCP_VERSION",
                             "LUMETRA_MCP_MANIFEST_URL", "LUMETRA_MCP_MANIFEST_SIG_URL",
                             "LUMETRA_MCP_ALLOW_DOWNGRADE", "LUMETRA_MCP_RESOLVED_VERSION"}) {
      m_env.unset(name);
    }
  }

  // Runs one check with the fixture's shared artifact. `restart_now` asks for activation at once
  // through the supervisor; without it a new release is left for the next session.
  Result<CheckOutcome> check(bool restart_now = false) {
    return check_for_runtime_update(
        UpdateCheck{.shared = m_shared,
                    .request_restart = [this] { return ++m_restarts, m_supervisor_listens; },
                    .restart_now = restart_now,
                    .report = {.err = [this](std::string_view text) { record_notice(text); }}});
  }
  // One notice a call, kept without its line end.
  void record_notice(std::string_view text) {
    // Removes one character if the text ends with a line feed and none otherwise, so an empty
    // notice is accepted as well.
    text.remove_suffix(text.ends_with('\n') ? 1 : 0);
    m_notices.emplace_back(text);
  }
  // A missing file and a failed load both give an empty optional, so the tests check the result
  // before they read its members where a state is required.
  std::optional<UpdateState> stored() const {
    auto loaded = state_store().load();
    return loaded ? *loaded : std::nullopt;
  }
  // A fatal assertion in a helper leaves just the helper; the test goes on and fails at its later
  // checks.
  void store(const UpdateState& state) const { ASSERT_TRUE(state_store().save(state)); }
  // Size and digest are computed from the same bytes that the tests publish, and the address
  // follows the layout of the site, so the record equals the one a check stores for that release.
  RuntimeRecord record_of(const std::string& version, std::uint64_t sequence) const {
    const std::string bytes = test::runtime_bytes(version);
    return RuntimeRecord{.version = version,
                         .sequence = sequence,
                         .url = m_site.url() + "/base/" + version + "/lumetra_mcp",
                         .sha256 = crypto::sha256_hex(bytes),
                         .size = bytes.size(),
                         .database_schema = 1};
  }

  test::ScopedEnv m_env;
  // `m_temp` belongs to the base class and therefore exists before this initializer uses it.
  ReleaseSite m_site{m_temp.path() / "site"};
  SharedArtifact m_shared;
  std::vector<std::string> m_notices;
  int m_restarts = 0;
  // The answer given to a restart request; false stands for a supervisor that no longer takes any.
  bool m_supervisor_listens = true;
};

TEST_F(UpdateCheckTest, ABusyLockSkipsTheCheckWithoutTouchingAnything) {
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  store(UpdateState::bootstrap(record_of("1.0.0", 1)));
  const std::optional<UpdateState> before = stored();
  // A separate handle on the state's own lock file. The check opens one for itself, so the two
  // compete although they are in one process.
  auto holder = platform::FileLock::open(state_store().lock_path());
  ASSERT_TRUE(holder && holder->lock());
  // A busy lock is an ordinary outcome and not an error. The check gives up at once, even when
  // asked to restart.
  EXPECT_THAT(check(true), test::has_value(CheckOutcome::Skipped));
  EXPECT_EQ(stored(), before);
  // The lock must be tried before the network: a download that could not be recorded would be
  // wasted.
  EXPECT_TRUE(m_site.host().paths().empty()) << "nothing was fetched";
  EXPECT_EQ(m_restarts, 0);
}

// Checking must work before any release has been recorded. Nothing is active then, yet the release
// found is downloaded, stored in the cache and saved as pending.
TEST_F(UpdateCheckTest, WithoutAStateFileTheCheckStartsFromTheDefaultAndStages) {
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  EXPECT_THAT(check(), test::has_value(CheckOutcome::Staged));
  const auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, UpdatePhase::Staged);
  EXPECT_EQ(state->pending, record_of("2.0.0", 2));
  EXPECT_EQ(state->latest_available, "2.0.0");
  EXPECT_EQ(state->highest_trusted_sequence, 2u);
  // The state may name a pending release only if its file is in the cache, since the next start
  // takes it from there.
  EXPECT_TRUE(cached_artifact_is_valid(record_of("2.0.0", 2)));
  EXPECT_EQ(m_notices.back(),
            "Lumetra MCP runtime 2.0.0 downloaded and staged for the next session.");
  EXPECT_EQ(m_restarts, 0);
}

TEST_F(UpdateCheckTest, InHttpModeTheReleaseIsHandedToTheSupervisorAfterTheSave) {
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  store(UpdateState::bootstrap(record_of("1.0.0", 1)));
  // The state is written as Restarting before the supervisor is asked, so a start that follows at
  // once already finds the release and its phase.
  EXPECT_THAT(check(true), test::has_value(CheckOutcome::Restarting));
  const auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, UpdatePhase::Restarting);
  // The running release has been noted as the previous one, so the activation had begun in the
  // saved state and not just in memory.
  EXPECT_EQ(state->previous, record_of("1.0.0", 1));
  EXPECT_EQ(m_shared.artifact.version, "2.0.0");
  EXPECT_TRUE(m_shared.activation_lock.has_value()) << "held until the new start commits";
  // The worker is a thread: it never writes the environment that the supervisor reads.
  EXPECT_FALSE(platform::get_env("LUMETRA_MCP_RESOLVED_VERSION"));
  EXPECT_EQ(m_restarts, 1);
  EXPECT_EQ(m_notices.back(), "Lumetra MCP runtime 2.0.0 downloaded; restarting to activate it.");

  // Checked again while staged: no second restart.
  m_shared.activation_lock.reset();
  // The pending release is the newest one, so it is not downloaded or handed over again. The saved
  // phase goes back from Restarting to Staged, which keeps it ready for the next session.
  EXPECT_THAT(check(true), test::has_value(CheckOutcome::AlreadyStaged));
  EXPECT_EQ(stored()->phase, UpdatePhase::Staged);
  EXPECT_EQ(m_restarts, 1);
}

TEST_F(UpdateCheckTest, AnActivationHeldElsewhereStagesForTheNextSessionInstead) {
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  store(UpdateState::bootstrap(record_of("1.0.0", 1)));
  // Held through a separate handle, as another process would hold it. Nothing is pending in the
  // state, so the held lock does not stop the check from downloading; it stops the restart alone.
  auto other = try_acquire_activation_lock();
  ASSERT_TRUE(other && *other);
  EXPECT_THAT(check(true), test::has_value(CheckOutcome::Staged));
  EXPECT_EQ(stored()->phase, UpdatePhase::Staged);
  // The shared artifact may be filled only together with the activation lock, otherwise the
  // supervisor would start a release that another process is activating.
  EXPECT_TRUE(m_shared.artifact.version.empty()) << "the supervisor's artifact stays";
  EXPECT_EQ(m_restarts, 0);
}

// A pending release whose activation lock is held is being validated: neither a newer
// release nor the same one may touch the state (a commit would take the wrong release, and a
// phase other than validating would hide an interrupted activation).
TEST_F(UpdateCheckTest, APendingReleaseUnderActivationIsLeftAsItStands) {
  // Takes 2.0.0 through the steps of a real start, stage, begin and validate, and saves the
  // result: 1.0.0 is active and 2.0.0 is pending in the phase Validating.
  UpdateState state = UpdateState::bootstrap(record_of("1.0.0", 1));
  state.stage(record_of("2.0.0", 2));
  (void)state.begin_staged_activation();
  state.begin_validation();
  store(state);
  const std::optional<UpdateState> before = stored();
  auto validation = try_acquire_activation_lock();
  ASSERT_TRUE(validation && *validation);
  // Tries a newer release and then the pending one itself, each with and without a restart. All
  // four checks must leave the state equal to `before`, times included.
  for (const char* newest : {"3.0.0", "2.0.0"}) {
    m_site.publish(newest, test::runtime_bytes(newest), {.sequence = newest[0] == '3' ? 3U : 2U});
    for (const bool restart_now : {true, false}) {
      EXPECT_THAT(check(restart_now), test::has_value(CheckOutcome::ActivationInProgress))
          << newest;
      EXPECT_EQ(stored(), before) << newest;
    }
  }
  EXPECT_EQ(m_restarts, 0);
  EXPECT_TRUE(m_shared.artifact.version.empty());

  // Once the activation has ended, the next check takes the newer release.
  validation->reset();
  // The loop published 2.0.0 last, so 3.0.0 has to be published again to be the newest.
  m_site.publish("3.0.0", test::runtime_bytes("3.0.0"), {.sequence = 3});
  // Finishes the activation in the state as well: 2.0.0 becomes active and nothing is pending any
  // more, so the check is free to stage 3.0.0.
  UpdateState committed = *stored();
  (void)committed.commit_pending();
  store(committed);
  EXPECT_THAT(check(true), test::has_value(CheckOutcome::Restarting));
  EXPECT_EQ(stored()->pending, record_of("3.0.0", 3));
}

TEST_F(UpdateCheckTest, AClosedControlChannelIsReportedAfterStaging) {
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  store(UpdateState::bootstrap(record_of("1.0.0", 1)));
  // The request is made but refused, which the check has to report as an error.
  m_supervisor_listens = false;
  EXPECT_THAT(check(true), test::failed_with(HasSubstr("failed to request runtime restart")));
  // The release stays saved and handed over despite the error, because both steps come before the
  // request. The phase still says Restarting, which a later start can recognise as an interrupted
  // activation.
  EXPECT_EQ(stored()->phase, UpdatePhase::Restarting);
  EXPECT_EQ(m_shared.artifact.version, "2.0.0");
}

TEST_F(UpdateCheckTest, TheActiveReleaseIsUpToDateEvenWithSomethingElsePending) {
  m_site.publish("1.0.0", test::runtime_bytes("1.0.0"), {.sequence = 1});
  UpdateState state = UpdateState::bootstrap(record_of("1.0.0", 1));
  // Set directly, so the state has a pending release other than the newest one without a download.
  state.pending = record_of("0.9.0", 1);
  store(state);
  // The comparison with the active release comes before the one with the pending release, and
  // there is no restart into 0.9.0.
  EXPECT_THAT(check(true), test::has_value(CheckOutcome::UpToDate));
  EXPECT_EQ(stored()->phase, UpdatePhase::UpToDate);
  EXPECT_EQ(m_restarts, 0);
}

TEST_F(UpdateCheckTest, AnIntegrityFailureOfTheSameReleaseIsHeldBackInEveryCheck) {
  m_site.publish("1.0.0", test::runtime_bytes("1.0.0"), {.sequence = 1});
  UpdateState state = UpdateState::bootstrap(record_of("1.0.0", 1));
  // Names the active release, which is also the newest one. Without the failure, the check would
  // report UpToDate.
  state.record_failure("1.0.0", 1, FailureClass::Integrity, "bad signature");
  store(state);
  // The second round shows that being held back is not a new attempt: the notice still says 1
  // attempt.
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(check(), test::has_value(CheckOutcome::HeldBack));
    EXPECT_EQ(stored()->phase, UpdatePhase::Checking) << "the rule comes before the comparison";
    EXPECT_EQ(m_notices.back(), "Lumetra MCP runtime 1.0.0 is not being retried automatically "
                                "(Integrity failure, 1 attempt(s)): bad signature");
  }
}

// The class decides what is written. A transient error changes the phase and the error text; the
// other two classes tried here also record a failure of the latest known release, which the retry
// rule reads later.
TEST_F(UpdateCheckTest, RecordedFailuresFollowTheirClass) {
  // Carries no class and is treated as transient. The context is put in front of the original text
  // when the error is shown.
  const Error transient = Error("connection refused").context("request failed for x");
  const Error incompatible = classify(
      Error("launcher 4.7.0 is below required launcher version 9.0.0"), FailureClass::Incompatible);
  const Error integrity = classify(Error("signature mismatch"), FailureClass::Integrity);

  record_update_error(transient);
  EXPECT_FALSE(stored()) << "never creates the state file";

  UpdateState state = UpdateState::bootstrap(record_of("1.0.0", 1));
  // The error does not say which release it concerns, so version and sequence of the recorded
  // failure come from these two members: 2.0.0 and 2.
  state.latest_available = "2.0.0";
  state.highest_trusted_sequence = 2;
  store(state);
  record_update_error(transient);
  EXPECT_EQ(stored()->phase, UpdatePhase::Failed);
  EXPECT_EQ(stored()->last_error, "request failed for x: connection refused");
  // A lost connection says nothing about the release, so it must not count against it.
  EXPECT_FALSE(stored()->last_failure);

  record_update_error(incompatible);
  // A launcher that is too old needs its own phase, since trying again does not help until the
  // launcher is replaced.
  EXPECT_EQ(stored()->phase, UpdatePhase::UpdateRequired);
  ASSERT_TRUE(stored()->last_failure);
  EXPECT_EQ(stored()->last_failure->failure_class, FailureClass::Incompatible);
  EXPECT_EQ(stored()->last_failure->version, "2.0.0");
  EXPECT_EQ(stored()->last_failure->sequence, 2u);

  record_update_error(integrity);
  EXPECT_EQ(stored()->phase, UpdatePhase::Failed);
  EXPECT_EQ(stored()->last_failure->failure_class, FailureClass::Integrity);
  // The count goes on from the Incompatible failure just before, because it is kept for the
  // release and not for the class.
  EXPECT_EQ(stored()->last_failure->attempts, 2u);

  const std::optional<UpdateState> before = stored();
  auto holder = platform::FileLock::open(state_store().lock_path());
  ASSERT_TRUE(holder && holder->lock());
  // Recording does not wait for the lock and returns nothing, so an error that meets a busy lock
  // is simply not recorded.
  record_update_error(transient);
  EXPECT_EQ(stored(), before) << "a busy lock leaves no trace";
}

TEST_F(UpdateCheckTest, AStopCancelsADownloadInProgressPromptly) {
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  // The host accepts the request for the artifact but keeps back the answer, so the download stays
  // open until it is cancelled or released.
  m_site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"), {.hold = true});
  store(UpdateState::bootstrap(record_of("1.0.0", 1)));
  std::stop_source stop;
  std::atomic<bool> ended = false;
  // Written by the worker and read after `join`, which makes the access free of a race without a
  // lock.
  std::optional<Result<CheckOutcome>> result;
  std::thread worker([&] {
    // Built without a restart request or a reporter, so both may be left out when `restart_now` is
    // not asked for.
    result = check_for_runtime_update(UpdateCheck{.shared = m_shared, .stop = stop.get_token()});
    ended = true;
  });
  // The artifact request is waiting for its answer (the worker is joined either way).
  EXPECT_TRUE(m_site.host().wait_held(1, 30s)) << "the download did not start";
  // The phase was saved before the transfer began, so other processes can see that a download is
  // going on.
  EXPECT_EQ(stored()->phase, UpdatePhase::Downloading);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  // Comes after the join on purpose: had the answer been released earlier, the download could have
  // ended by itself and the test would prove nothing about the stop.
  m_site.host().release_held();
  // The transfer's progress callback sees the stop within about a second; the bound leaves
  // room for a loaded machine and stays far below the transfer's own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, test::failed_with(HasSubstr("transfer cancelled")));
  // A cancelled download is no fault of the release, so it must be free to be tried again.
  EXPECT_EQ(failure_class_of(result->error()), FailureClass::Transient);
  EXPECT_FALSE(cached_artifact_is_valid(record_of("2.0.0", 2)));
  // The release is saved as pending only after the download is complete, so a cancelled one leaves
  // nothing to activate.
  EXPECT_FALSE(stored()->pending);
}

// The update check, a start's selection and a command's transactions at once, each on its
// own thread with its own lock handles, as separate processes have them: each changes the
// state only in its own short transaction, so none loses another's change.
TEST_F(UpdateCheckTest, TheCheckASelectionAndACommandAtOnceLoseNoChange) {
  m_site.publish("1.0.0", test::runtime_bytes("1.0.0"), {.sequence = 1});
  const RuntimeRecord first = record_of("1.0.0", 1);
  // Puts 1.0.0 into the cache while it is the published release, so the selections below have a
  // runtime they can start without a download.
  ASSERT_TRUE(ensure_artifact_cached(runtime_artifact_from_record(first), false, {}));
  m_site.publish("2.0.0", test::runtime_bytes("2.0.0"), {.sequence = 2});
  store(UpdateState::bootstrap(first));
  constexpr std::uint32_t k_rounds = 20;
  {
    // The threads are joined when this block ends, so the checks after it read the final state.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // A check that finds the lock busy skips, as it should: the rounds counted are those
      // that got through, the last ones with the lock free once the others are done.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      std::uint32_t through = 0;
      while (through < k_rounds && std::chrono::steady_clock::now() < deadline) {
        const auto outcome = check();
        // Inside a thread, a fatal assertion ends just this function, so the other two threads
        // still finish.
        ASSERT_THAT(outcome, test::succeeded());
        through += *outcome == CheckOutcome::Skipped ? 0U : 1U;
      }
      EXPECT_EQ(through, k_rounds);
    });
    threads.emplace_back([] {
      for (std::uint32_t i = 0; i < k_rounds; ++i) {
        // A selection that begins the activation of 2.0.0 drops its lock at once: the next
        // one recovers it as an interrupted activation.
        const auto selected = select_runtime_for_start(false);
        ASSERT_THAT(selected, test::succeeded());
        // Both versions are right: 2.0.0 if the check had staged it and this start begins its
        // activation, 1.0.0 otherwise.
        EXPECT_THAT(selected->artifact.version, ::testing::AnyOf("1.0.0", "2.0.0"));
      }
    });
    threads.emplace_back([] {
      for (std::uint32_t i = 0; i < k_rounds; ++i) {
        const auto done = state_store().transact([](UpdateState& state, bool) -> Result<bool> {
          // Names a release that the site does not offer, so the failure cannot hold back 2.0.0.
          // Each call adds one attempt to the same record, which turns the count into a tally of
          // the changes that arrived.
          state.record_failure("9.9.9", 9, FailureClass::Transient, "a command's change");
          return true;
        });
        EXPECT_THAT(done, test::succeeded());
      }
    });
  }
  const std::optional<UpdateState> after = stored();
  ASSERT_TRUE(after && after->last_failure);
  EXPECT_EQ(after->last_failure->version, "9.9.9");
  // If another thread saved a state it had loaded before one of these changes, that change would
  // vanish and the count would end below 20.
  EXPECT_EQ(after->last_failure->attempts, k_rounds) << "a command's change was lost";
  ASSERT_TRUE(after->active);
  // Selections begin the activation of 2.0.0 but none of the threads commits it, so 1.0.0 has to
  // remain active however the threads interleave.
  EXPECT_EQ(after->active->version, "1.0.0");
  EXPECT_EQ(after->latest_available, "2.0.0");
  EXPECT_TRUE(cached_artifact_is_valid(record_of("2.0.0", 2)));
}

} // namespace
} // namespace lumetra::runtime
