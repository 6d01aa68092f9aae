#pragma once
// The persistent record of the runtime releases on this machine and of where the update
// machinery stands: the document `state.json` (see state_store.hpp for the file and its
// lock).
//
// The record changes only through the transition methods below. Each reads the clock once
// (the `clock` argument, the system clock unless a test passes another); "stamp" below means
// that `last_transition_unix_ms` is set to that reading. The transitions cannot fail. Texts
// passed in are made safe to show (see display_text.hpp: valid UTF-8, control characters
// escaped), so that an OS or network message can never make the saved document unreadable
// nor carry terminal controls to whoever shows it.

#include "common/error.hpp"
#include "common/number.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace lumetra::runtime {

// Where the update machinery stands. Each value has a JSON text (`up_to_date`), used in files
// and JSON documents, and a display name (`UpToDate`), printed for people.
enum class UpdatePhase {
  UpToDate,
  Checking,
  Downloading,
  Staged,
  Restarting,
  Validating,
  Updated,
  Failed,
  RolledBack,
  UpdateRequired,
};

// The kind of a failure, with the same two forms (`transient`, `Transient`).
enum class FailureClass {
  Transient,    // a passing fault such as a network error; also every unclassified failure
  Integrity,    // a manifest or artifact that failed verification
  Incompatible, // a release that needs a newer launcher
  Activation,   // a staged runtime that failed its health validation after the restart
};

[[nodiscard]] std::string_view json_text(UpdatePhase phase);
[[nodiscard]] std::string_view display_name(UpdatePhase phase);
[[nodiscard]] std::string_view json_text(FailureClass failure_class);
[[nodiscard]] std::string_view display_name(FailureClass failure_class);

namespace update_state {

using u128 = number::u128;
using TimePoint = std::chrono::system_clock::time_point;
// The clock of the transitions; a plain function so that tests can pass a fixed one.
using Clock = TimePoint (*)();

[[nodiscard]] TimePoint system_now();
// Milliseconds since 1970-01-01 00:00:00 UTC, the remainder dropped; 0 before 1970.
[[nodiscard]] u128 unix_ms(TimePoint time);
// `unix_ms` of the clock's reading now.
[[nodiscard]] u128 now_unix_ms(Clock clock = system_now);

} // namespace update_state

// One release as the record keeps it; members in written order.
struct RuntimeRecord {
  std::string version;
  std::uint64_t sequence = 0; // the release's sequence in the signed manifest
  std::string url;            // where the artifact is downloaded from
  std::string sha256;         // expected SHA-256 of the artifact, hexadecimal
  std::uint64_t size = 0;     // expected size of the artifact in bytes
  std::uint64_t database_schema = 0;
  bool operator==(const RuntimeRecord&) const = default;
};

// The last release that failed; members in written order.
struct FailedRelease {
  std::string version;
  std::uint64_t sequence = 0;
  FailureClass failure_class = FailureClass::Transient; // written as `class`
  std::uint32_t attempts = 1; // failures in a row for this version and sequence
  std::string message;
  number::u128 recorded_unix_ms = 0;
  // The checking run (one process's update checks) that recorded it, when one had begun;
  // written only when present. A clock set wrong cannot fake it, as it can the time.
  std::optional<std::string> recorded_run;
  bool operator==(const FailedRelease&) const = default;
};

struct UpdateState {
  using Clock = update_state::Clock;

  // Members in written order.
  std::uint32_t schema_version = 1;
  std::optional<RuntimeRecord> active;          // run when nothing is staged
  std::optional<RuntimeRecord> previous;        // `active` when the last staged activation began
  std::optional<RuntimeRecord> pending;         // staged, not yet proven healthy
  std::optional<RuntimeRecord> last_known_good; // the target of every rollback
  UpdatePhase phase = UpdatePhase::Checking;
  std::optional<std::string> latest_available; // newest version seen
  std::uint64_t highest_trusted_sequence = 0;  // no transition lowers it
  std::optional<number::u128> last_checked_unix_ms;
  number::u128 last_transition_unix_ms = 0;
  std::optional<std::string> last_error;
  std::optional<FailedRelease> last_failure;

  bool operator==(const UpdateState&) const = default;

  // The record used when there is no state file: phase checking, sequence 0, stamped,
  // every optional member absent.
  [[nodiscard]] static UpdateState make_default(Clock clock = update_state::system_now);
  // The first record of a machine: `record` active and known good, phase up_to_date, its
  // version the latest seen, its sequence the highest trusted one; stamped.
  [[nodiscard]] static UpdateState bootstrap(RuntimeRecord record,
                                             Clock clock = update_state::system_now);

  // `record` becomes active and known good; the trusted sequence is raised to its sequence
  // when that is higher; `last_error` cleared; stamped. The phase stays.
  void adopt_active(RuntimeRecord record, Clock clock = update_state::system_now);
  // `adopt_active`, except that the known good release stays what it was: `record` is on
  // trial (`on_trial`); only without a known good release does it become that too.
  void adopt_on_trial(RuntimeRecord record, Clock clock = update_state::system_now);
  // `phase` set, `last_error` set to `error` (cleared when none); the last check and the
  // last transition both get the one clock reading.
  void record_check(UpdatePhase new_phase, std::optional<std::string> error,
                    Clock clock = update_state::system_now);
  // `record` becomes pending (replacing any earlier one) and the latest seen; the trusted
  // sequence is raised to its sequence when that is higher; phase staged; `last_error`
  // cleared; stamped.
  void stage(RuntimeRecord record, Clock clock = update_state::system_now);
  // Without `pending`: false, nothing changes. Else `previous` becomes a copy of `active`;
  // phase restarting; `last_error` cleared; stamped; true. `active` and `pending` stay.
  bool begin_staged_activation(Clock clock = update_state::system_now);
  // Phase validating; `last_error` cleared; stamped.
  void begin_validation(Clock clock = update_state::system_now);
  // Without `pending`: false, nothing changes. Else `pending` becomes active and is removed;
  // phase updated; `last_error` cleared; stamped; true. The known good release stays what it
  // was (the active one is on trial, `on_trial`) until `confirm_active`; only without a known
  // good release does the committed one become it at once, `last_failure` cleared.
  bool commit_pending(Clock clock = update_state::system_now);
  // The active release is not the known good one: it was committed and has not yet proved
  // itself through its first restart window in the service, or was only run by an editor's
  // session. The known good one stays the fallback until then.
  [[nodiscard]] bool on_trial() const;
  // Only while `record` is the active release on trial: it becomes the known good one too;
  // `last_failure` cleared; stamped; true. Otherwise false and nothing changes.
  bool confirm_active(const RuntimeRecord& record, Clock clock = update_state::system_now);
  // Only while `record` is the active release on trial: the known good release becomes active
  // again; phase staged while a release is pending, else rolled_back; `last_error` the
  // message; stamped; true. Otherwise false and nothing changes. The failure itself is
  // recorded by `record_failure`.
  bool roll_back_active(const RuntimeRecord& record, std::string message,
                        Clock clock = update_state::system_now);
  // `active` becomes a copy of `last_known_good` (absent when none); `pending` removed;
  // phase rolled_back; `last_error` the message; stamped. Acts the same with nothing pending.
  void rollback_pending(std::string message, Clock clock = update_state::system_now);
  // Only with `pending` present: its activation could not begin for a fault of this machine
  // (a full disk, a permission), which is none of the release's: phase staged again,
  // `last_error` the message; stamped; true. Otherwise false and nothing changes.
  bool keep_staged(std::string message, Clock clock = update_state::system_now);
  // Only with `pending` present and phase restarting or validating (an activation that ended
  // before it was committed or rolled back): `rollback_pending` with "recovered an
  // interrupted runtime activation", and true. Otherwise false and nothing changes.
  bool recover_interrupted_activation(Clock clock = update_state::system_now);
  // Only with phase downloading, seen while no update check holds the check lock, which the
  // check that downloads holds throughout (a download cut short: its process was stopped or
  // killed): the phase goes back to where that check came from, staged while a release is
  // pending, else up_to_date with an active release, else checking; stamped; true. Otherwise
  // false and nothing changes.
  bool recover_cut_short_download(Clock clock = update_state::system_now);
  // Replaces `last_failure`, counting attempts on when the earlier failure names the same
  // version and sequence (whatever its class; the count stops at the u32 maximum), else 1.
  // Nothing else changes, the stamp included.
  void record_failure(std::string version, std::uint64_t sequence, FailureClass failure_class,
                      std::string message, Clock clock = update_state::system_now);

  // The document in the layout of json_writer.hpp, without a final line break. Fails when a
  // text is not valid UTF-8.
  [[nodiscard]] Result<std::string> serialize() const;
  // The same members as a JSON value (times as unsigned 64-bit numbers; a time beyond that
  // range is an error), for JSON answers that embed the record.
  [[nodiscard]] Result<nlohmann::json> to_json_value() const;
  // Reads a document by the strict rules of json_reader.hpp: members in any order, unknown
  // members skipped, missing or null optional members absent; a repeated member, a missing
  // or null required one, a wrong type, a number out of its member's range, or a phase or
  // class not written as its JSON text makes the document invalid. The message names the
  // fault and its line and column. `schema_version` is not checked here.
  [[nodiscard]] static Result<UpdateState> deserialize(std::string_view text);
};

} // namespace lumetra::runtime

// Phases and classes are formatted for people by their display names.
template <>
struct fmt::formatter<lumetra::runtime::UpdatePhase> : fmt::formatter<std::string_view> {
  auto format(lumetra::runtime::UpdatePhase phase, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lumetra::runtime::display_name(phase), ctx);
  }
};
template <>
struct fmt::formatter<lumetra::runtime::FailureClass> : fmt::formatter<std::string_view> {
  auto format(lumetra::runtime::FailureClass failure_class, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lumetra::runtime::display_name(failure_class),
                                                    ctx);
  }
};
