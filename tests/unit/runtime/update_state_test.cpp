/*
 * Checks how an update state changes as releases are adopted, staged, activated, confirmed, rolled
 * back or recorded as failed. Most changes are rows of one table: a row builds a state twice,
 * applies the transition to one copy, edits the other by hand into the expected result, and
 * compares the whole records, so a member changed by mistake fails too. Time comes from injected
 * clock functions with fixed values, which makes the stamps predictable. The remaining tests cover
 * the first records, the counting of repeated failures, the clock conversion, the two spellings of
 * the enum values and the JSON value form.
 */
#include "runtime/update_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::runtime {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// `UpdateState` itself; inside the unnamed namespace below it would not be found. A state that
// cannot be written prints its error in angle brackets instead.
void PrintTo(const UpdateState& state, std::ostream* out) {
  const auto text = state.serialize();
  *out << (text ? *text : "<" + text.error().display() + ">");
}

namespace {

using number::u128;
using update_state::TimePoint;

// What `fixed_time` must give after conversion to whole milliseconds.
constexpr u128 k_now = 1'700'000'000'123;
// The extra 999 microseconds show that the conversion cuts and does not round: rounding would give
// 1700000000124 instead of `k_now`.
TimePoint fixed_time() {
  return TimePoint(std::chrono::milliseconds(1'700'000'000'123) + std::chrono::microseconds(999));
}
// A time with a negative count, for a machine whose clock is set before the epoch.
TimePoint before_1970() {
  return TimePoint(-std::chrono::seconds(5));
}

// The result depends on the arguments alone, so an expected record can be built again with the
// same call. The size follows the sequence, for example 1010 for sequence 10, which makes two
// releases differ in more than their names.
RuntimeRecord record(std::string version, std::uint64_t sequence) {
  return RuntimeRecord{
      .version = version,
      .sequence = sequence,
      .url = "https://downloads.test/lumetra-mcp/" + version + "/lumetra_mcp",
      .sha256 = std::string(64, 'a'),
      .size = 1000 + sequence,
      .database_schema = 3,
  };
}

// A record with every member set and an earlier stamp, so each change shows.
UpdateState busy_state() {
  // The active release equals the last known good one, so nothing is on trial here, while 1.1.0
  // waits as pending. The stamps 5 and 6 cannot be confused with `k_now`.
  UpdateState state;
  state.active = record("1.0.0", 10);
  state.previous = record("0.9.0", 9);
  state.pending = record("1.1.0", 11);
  state.last_known_good = record("1.0.0", 10);
  state.phase = UpdatePhase::Staged;
  state.latest_available = "1.1.0";
  state.highest_trusted_sequence = 11;
  state.last_checked_unix_ms = 5;
  state.last_transition_unix_ms = 6;
  state.last_error = "earlier error";
  // Names the pending release itself, so the rows can show which transitions clear an earlier
  // failure and which leave it.
  state.last_failure = FailedRelease{"1.1.0", 11, FailureClass::Integrity, 2, "bad digest", 7};
  return state;
}

// One row of the transition table.
struct TransitionCase {
  const char* name;
  // Called twice for a row, so it must build an equal state each time.
  std::function<UpdateState()> before;
  std::function<bool(UpdateState&)> apply; // the transition's result; true for those without
  // A refused transition gives false, and the rows that expect false also expect the state to stay
  // untouched.
  bool result;
  std::function<void(UpdateState&)> expect; // turns `before` into the expected record
};

TEST(UpdateStateTransitions, ChangeExactlyTheirMembers) {
  const auto nothing_pending = [] {
    auto state = busy_state();
    state.pending.reset();
    return state;
  };
  // 2.0.0 committed over the known good 1.0.0, nothing pending.
  const auto on_trial_state = [] {
    // What makes a release "on trial" is that `active` differs from `last_known_good`. Clearing
    // `pending` and setting the phase to Updated matches what a commit leaves behind.
    auto state = busy_state();
    state.pending.reset();
    state.active = record("2.0.0", 20);
    state.phase = UpdatePhase::Updated;
    return state;
  };
  // Returns a function and not a state, because a row needs a builder. The copies made by [=] keep
  // the phase and the flag alive after this call has returned.
  const auto in_phase = [](UpdatePhase phase, bool with_good) {
    return [=] {
      auto state = busy_state();
      state.phase = phase;
      if (!with_good) {
        state.last_known_good.reset();
      }
      return state;
    };
  };
  const auto unchanged = [](UpdateState&) {};
  // The expected result shared by the rollback and recovery rows. With no known good release, the
  // first assignment leaves `active` empty as well. `last_failure` is not touched: counting a
  // failure is a separate call to `record_failure`.
  const auto rolled_back = [](std::string message) {
    return [=](UpdateState& s) {
      s.active = s.last_known_good;
      s.pending.reset();
      s.phase = UpdatePhase::RolledBack;
      s.last_error = message;
      s.last_transition_unix_ms = k_now;
    };
  };
  // Transitions that return nothing are followed by a comma and `true`, which gives the row a
  // result to compare. An expectation lists just the members that change; whatever it leaves out
  // must stay as `before` built it.
  const TransitionCase cases[] = {
      {"adopt a higher release", busy_state,
       [](UpdateState& s) { return s.adopt_active(record("2.0.0", 20), fixed_time), true; }, true,
       [](UpdateState& s) {
         // Adopting makes the release active and known good at once, so it is never on trial. The
         // pending release, the phase and the latest available version stay.
         s.active = s.last_known_good = record("2.0.0", 20);
         s.highest_trusted_sequence = 20;
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"adopt a lower release keeps the trusted sequence", busy_state,
       [](UpdateState& s) { return s.adopt_active(record("0.5.0", 5), fixed_time), true; }, true,
       [](UpdateState& s) {
         // Sequence 5 is below the trusted 11, so the trusted value stays at 11; it can rise but a
         // lower release does not pull it down.
         s.active = s.last_known_good = record("0.5.0", 5);
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"check with an error", busy_state,
       [](UpdateState& s) {
         return s.record_check(UpdatePhase::Failed, "offline", fixed_time), true;
       },
       true,
       [](UpdateState& s) {
         s.phase = UpdatePhase::Failed;
         s.last_error = "offline";
         // A check sets both times from the same clock value, while the other transitions in this
         // table move the transition time alone.
         s.last_checked_unix_ms = s.last_transition_unix_ms = k_now;
       }},
      {"check without an error clears it", busy_state,
       [](UpdateState& s) {
         return s.record_check(UpdatePhase::UpToDate, std::nullopt, fixed_time), true;
       },
       true,
       [](UpdateState& s) {
         s.phase = UpdatePhase::UpToDate;
         // Passing no error is not the same as leaving the error alone: the earlier text has to
         // go.
         s.last_error.reset();
         s.last_checked_unix_ms = s.last_transition_unix_ms = k_now;
       }},
      {"check keeps an error valid UTF-8", busy_state,
       [](UpdateState& s) {
         return s.record_check(UpdatePhase::Failed, "host \xc3(", fixed_time), true;
       },
       true,
       [](UpdateState& s) {
         s.phase = UpdatePhase::Failed;
         // The byte C3 opens a two-byte character, but the parenthesis after it cannot continue
         // one. Just the broken byte is replaced, and the parenthesis stays.
         s.last_error = "host \xEF\xBF\xBD(";
         s.last_checked_unix_ms = s.last_transition_unix_ms = k_now;
       }},
      {"stage a higher release", busy_state,
       [](UpdateState& s) { return s.stage(record("1.2.0", 12), fixed_time), true; }, true,
       [](UpdateState& s) {
         s.pending = record("1.2.0", 12);
         s.latest_available = "1.2.0";
         // Raised from 11 to 12 as soon as the release is staged, before it has ever been
         // activated.
         s.highest_trusted_sequence = 12;
         s.phase = UpdatePhase::Staged;
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"stage a lower release keeps the trusted sequence", busy_state,
       [](UpdateState& s) { return s.stage(record("0.1.0", 1), fixed_time), true; }, true,
       [](UpdateState& s) {
         // Sequence 1 leaves the trusted 11 in place, although the pending record and the latest
         // version do move to the lower release. The phase is not listed because it was Staged
         // already.
         s.pending = record("0.1.0", 1);
         s.latest_available = "0.1.0";
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"begin an activation", busy_state,
       [](UpdateState& s) { return s.begin_staged_activation(fixed_time); }, true,
       [](UpdateState& s) {
         // The release that is running is kept as `previous`, replacing 0.9.0. `active` and
         // `pending` do not move until the commit.
         s.previous = s.active;
         s.phase = UpdatePhase::Restarting;
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"begin an activation with nothing active",
       [] {
         auto state = busy_state();
         state.active.reset();
         return state;
       },
       [](UpdateState& s) { return s.begin_staged_activation(fixed_time); }, true,
       [](UpdateState& s) {
         // An empty `active` is copied too, so the old 0.9.0 does not stay behind as if it had
         // been running just before.
         s.previous.reset();
         s.phase = UpdatePhase::Restarting;
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"begin an activation with nothing pending", nothing_pending,
       [](UpdateState& s) { return s.begin_staged_activation(fixed_time); }, false, unchanged},
      {"begin validation", busy_state,
       [](UpdateState& s) { return s.begin_validation(fixed_time), true; }, true,
       [](UpdateState& s) {
         // This starts from Staged, so the call itself does not insist on a preceding Restarting
         // phase.
         s.phase = UpdatePhase::Validating;
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"commit keeps the known good release as the fallback", busy_state,
       [](UpdateState& s) { return s.commit_pending(fixed_time); }, true,
       [](UpdateState& s) {
         // The copy has to come before `pending` is cleared. The known good release stays 1.0.0
         // while 1.1.0 becomes active, which puts 1.1.0 on trial with a release to fall back on.
         // The earlier failure stays until the release is confirmed.
         s.active = s.pending;
         s.pending.reset();
         s.phase = UpdatePhase::Updated;
         s.last_error.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"commit with nothing known good", in_phase(UpdatePhase::Validating, false),
       [](UpdateState& s) { return s.commit_pending(fixed_time); }, true,
       [](UpdateState& s) {
         // Without a fallback there is nothing to be on trial against, so the committed release
         // becomes known good at once and the recorded failure is cleared, as a confirmation would
         // do.
         s.active = s.last_known_good = s.pending;
         s.pending.reset();
         s.phase = UpdatePhase::Updated;
         s.last_error.reset();
         s.last_failure.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"confirm the release on trial", on_trial_state,
       [](UpdateState& s) { return s.confirm_active(record("2.0.0", 20), fixed_time); }, true,
       [](UpdateState& s) {
         // Ends the trial by making both records equal. The phase stays Updated and the earlier
         // error text stays too; the failure is cleared even though it names 1.1.0 and not the
         // confirmed 2.0.0.
         s.last_known_good = s.active;
         s.last_failure.reset();
         s.last_transition_unix_ms = k_now;
       }},
      {"confirm another release than the one on trial", on_trial_state,
       [](UpdateState& s) { return s.confirm_active(record("3.0.0", 30), fixed_time); }, false,
       unchanged},
      {"confirm with nothing on trial", busy_state,
       [](UpdateState& s) { return s.confirm_active(*s.active, fixed_time); }, false, unchanged},
      {"roll back the release on trial", on_trial_state,
       [](UpdateState& s) {
         return s.roll_back_active(record("2.0.0", 20), "crashed", fixed_time);
       },
       true,
       [](UpdateState& s) {
         // Returns from 2.0.0 to the known good 1.0.0. Nothing was pending, so the phase can say
         // RolledBack.
         s.active = s.last_known_good;
         s.phase = UpdatePhase::RolledBack;
         s.last_error = "crashed";
         s.last_transition_unix_ms = k_now;
       }},
      {"roll back the release on trial keeps a staged one staged",
       [on_trial_state] {
         auto state = on_trial_state();
         // A newer release has been staged while 2.0.0 was still on trial.
         state.pending = record("3.0.0", 30);
         return state;
       },
       [](UpdateState& s) {
         return s.roll_back_active(record("2.0.0", 20), "crashed", fixed_time);
       },
       true,
       [](UpdateState& s) {
         s.active = s.last_known_good;
         // The phase must say Staged and not RolledBack, since 3.0.0 is still waiting to be
         // activated; the error text alone tells of the rollback.
         s.phase = UpdatePhase::Staged;
         s.last_error = "crashed";
         s.last_transition_unix_ms = k_now;
       }},
      {"roll back with nothing on trial", busy_state,
       [](UpdateState& s) { return s.roll_back_active(*s.active, "crashed", fixed_time); }, false,
       unchanged},
      {"commit with nothing pending", nothing_pending,
       [](UpdateState& s) { return s.commit_pending(fixed_time); }, false, unchanged},
      {"roll back", busy_state,
       [](UpdateState& s) { return s.rollback_pending("unhealthy", fixed_time), true; }, true,
       rolled_back("unhealthy")},
      {"roll back with nothing known good", in_phase(UpdatePhase::Validating, false),
       [](UpdateState& s) { return s.rollback_pending("unhealthy", fixed_time), true; }, true,
       rolled_back("unhealthy")},
      {"roll back with nothing pending", nothing_pending,
       [](UpdateState& s) { return s.rollback_pending("again", fixed_time), true; }, true,
       rolled_back("again")},
      {"roll back keeps a message valid UTF-8", busy_state,
       [](UpdateState& s) { return s.rollback_pending("bad \xff byte", fixed_time), true; }, true,
       rolled_back("bad \xEF\xBF\xBD byte")},
      {"recover while restarting", in_phase(UpdatePhase::Restarting, true),
       [](UpdateState& s) { return s.recover_interrupted_activation(fixed_time); }, true,
       rolled_back("recovered an interrupted runtime activation")},
      {"recover while validating with nothing known good", in_phase(UpdatePhase::Validating, false),
       [](UpdateState& s) { return s.recover_interrupted_activation(fixed_time); }, true,
       rolled_back("recovered an interrupted runtime activation")},
      {"no recovery while staged", in_phase(UpdatePhase::Staged, true),
       [](UpdateState& s) { return s.recover_interrupted_activation(fixed_time); }, false,
       unchanged},
      {"no recovery with nothing pending",
       [] {
         auto state = busy_state();
         // The phase alone says validating, but with nothing pending there is no activation to
         // undo.
         state.pending.reset();
         state.phase = UpdatePhase::Validating;
         return state;
       },
       [](UpdateState& s) { return s.recover_interrupted_activation(fixed_time); }, false,
       unchanged},
  };
  for (const auto& c : cases) {
    UpdateState actual = c.before();
    // Built separately from `actual`, so neither copy can affect the other.
    UpdateState expected = c.before();
    c.expect(expected);
    EXPECT_EQ(c.apply(actual), c.result) << c.name;
    // The whole record is compared, including the members that the row does not mention.
    EXPECT_EQ(actual, expected) << c.name;
  }
}

TEST(UpdateStateTransitions, MakeTheFirstRecords) {
  // Apart from the stamp, the default record must equal a state built with no arguments.
  UpdateState expected_default;
  expected_default.last_transition_unix_ms = k_now;
  EXPECT_EQ(UpdateState::make_default(fixed_time), expected_default);
  EXPECT_EQ(UpdateState::make_default(fixed_time).phase, UpdatePhase::Checking);

  UpdateState expected_bootstrap;
  // The first release is active and known good together, so a fresh installation has nothing on
  // trial and needs no confirmation.
  expected_bootstrap.active = expected_bootstrap.last_known_good = record("1.0.0", 10);
  expected_bootstrap.phase = UpdatePhase::UpToDate;
  expected_bootstrap.latest_available = "1.0.0";
  expected_bootstrap.highest_trusted_sequence = 10;
  expected_bootstrap.last_transition_unix_ms = k_now;
  EXPECT_EQ(UpdateState::bootstrap(record("1.0.0", 10), fixed_time), expected_bootstrap);
}

TEST(UpdateStateTransitions, CountFailuresOfTheSameRelease) {
  // The count must stop at 4294967295; one more would wrap to 0 and make a release that keeps
  // failing look new.
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::optional<FailedRelease> earlier;
    std::uint32_t attempts;
  };
  // Version and sequence together identify a release, while the class does not matter: an
  // Integrity failure with 3 attempts followed by an Activation failure gives 4. A difference in
  // either of the two starts again at 1.
  const Case cases[] = {
      {"first failure", std::nullopt, 1},
      {"same release, same class", FailedRelease{"1.1.0", 11, FailureClass::Activation, 1, "m", 1},
       2},
      {"same release, other class", FailedRelease{"1.1.0", 11, FailureClass::Integrity, 3, "m", 1},
       4},
      {"same version, other sequence",
       FailedRelease{"1.1.0", 12, FailureClass::Activation, 3, "m", 1}, 1},
      {"other version", FailedRelease{"1.1.1", 11, FailureClass::Activation, 3, "m", 1}, 1},
      {"at the maximum", FailedRelease{"1.1.0", 11, FailureClass::Activation, max, "m", 1}, max},
  };
  for (const auto& c : cases) {
    UpdateState state = busy_state();
    state.last_failure = c.earlier;
    // Copied after the earlier failure is in place and before the new one is recorded, so the
    // comparison shows that nothing else changed.
    UpdateState expected = state;
    state.record_failure("1.1.0", 11, FailureClass::Activation, "unhealthy", fixed_time);
    expected.last_failure =
        FailedRelease{"1.1.0", 11, FailureClass::Activation, c.attempts, "unhealthy", k_now};
    EXPECT_EQ(state, expected) << c.name; // no stamp, phase and last_error as they were
  }
  UpdateState state = busy_state();
  state.record_failure("1.1.0", 11, FailureClass::Transient, "reset \xff", fixed_time);
  EXPECT_EQ(state.last_failure->message, "reset \xEF\xBF\xBD");
}

TEST(UpdateStateClock, CountsMillisecondsSince1970AndZeroBefore) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(update_state::unix_ms(TimePoint()), 0U);
  // This is 1999.999999 milliseconds, and the fraction is cut off.
  EXPECT_EQ(update_state::unix_ms(TimePoint(nanoseconds(1'999'999'999))), 1999U);
  // The result type has no sign, so a plain conversion of a negative count would give a huge
  // number; times before 1970 become 0 instead.
  EXPECT_EQ(update_state::unix_ms(TimePoint(nanoseconds(-1))), 0U);
  EXPECT_EQ(update_state::now_unix_ms(fixed_time), k_now);
  EXPECT_EQ(update_state::now_unix_ms(before_1970), 0U);
  const u128 now = update_state::now_unix_ms();
  EXPECT_GT(now, k_now); // the real clock is past the fixed time
}

TEST(UpdateStateClock, RecordsZeroTimesBefore1970) {
  UpdateState state = UpdateState::make_default(before_1970);
  EXPECT_EQ(state.last_transition_unix_ms, 0U);
  // Set to something other than 0, so that the 0 expected below has to come from the check.
  state.last_transition_unix_ms = 9;
  state.record_check(UpdatePhase::Checking, std::nullopt, before_1970);
  state.record_failure("1.0.0", 1, FailureClass::Transient, "m", before_1970);
  EXPECT_EQ(state.last_transition_unix_ms, 0U);
  // The optional holds the value 0 and is not empty: a check took place even if the clock could
  // not date it.
  EXPECT_EQ(state.last_checked_unix_ms, u128{0});
  EXPECT_EQ(state.last_failure->recorded_unix_ms, 0U);
}

// Each value has two spellings that must not be mixed: the lower-case one is stored in the
// document, the other is for people and is also what fmt prints.
TEST(UpdateStateNames, HaveJsonTextsAndDisplayNames) {
  struct PhaseNames {
    UpdatePhase phase;
    std::string_view json;
    std::string_view display;
  };
  const PhaseNames phases[] = {
      {UpdatePhase::UpToDate, "up_to_date", "UpToDate"},
      {UpdatePhase::Checking, "checking", "Checking"},
      {UpdatePhase::Downloading, "downloading", "Downloading"},
      {UpdatePhase::Staged, "staged", "Staged"},
      {UpdatePhase::Restarting, "restarting", "Restarting"},
      {UpdatePhase::Validating, "validating", "Validating"},
      {UpdatePhase::Updated, "updated", "Updated"},
      {UpdatePhase::Failed, "failed", "Failed"},
      {UpdatePhase::RolledBack, "rolled_back", "RolledBack"},
      {UpdatePhase::UpdateRequired, "update_required", "UpdateRequired"},
  };
  for (const auto& c : phases) {
    EXPECT_EQ(json_text(c.phase), c.json);
    EXPECT_EQ(display_name(c.phase), c.display);
    EXPECT_EQ(fmt::format("{}", c.phase), c.display);
  }
  struct ClassNames {
    FailureClass failure_class;
    std::string_view json;
    std::string_view display;
  };
  const ClassNames classes[] = {
      {FailureClass::Transient, "transient", "Transient"},
      {FailureClass::Integrity, "integrity", "Integrity"},
      {FailureClass::Incompatible, "incompatible", "Incompatible"},
      {FailureClass::Activation, "activation", "Activation"},
  };
  for (const auto& c : classes) {
    EXPECT_EQ(json_text(c.failure_class), c.json);
    EXPECT_EQ(display_name(c.failure_class), c.display);
    EXPECT_EQ(fmt::format("{}", c.failure_class), c.display);
  }
}

TEST(UpdateStateJsonValue, HasTheDocumentsMembers) {
  UpdateState state = busy_state();
  const auto value = state.to_json_value();
  ASSERT_TRUE(value) << value.error().display();
  const auto text = state.serialize();
  ASSERT_TRUE(text);
  // The parsed objects compare by member and value, so the order of the members plays no part
  // here.
  EXPECT_EQ(*value, nlohmann::json::parse(*text));
  // 2 to the power 64 no longer fits the 64-bit integers of the JSON library, so this form must
  // report an error; wrapping would turn the time into 0.
  state.last_transition_unix_ms = u128{1} << 64;
  EXPECT_EQ(state.to_json_value().error().display(), "number out of range");
}

} // namespace
} // namespace lumetra::runtime
