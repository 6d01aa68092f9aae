/*
 * Implements the update state machine and its JSON forms. Transitions edit the state in memory and
 * write no file. An update passes through `stage`, `begin_staged_activation`, `begin_validation`
 * and `commit_pending`; if an earlier good record exists, the new one is then on trial until
 * `confirm_active` makes it the last known good or `roll_back_active` returns to the earlier one.
 * Transitions that return bool answer false and change nothing when their precondition does not
 * hold. `serialize` and `deserialize` are the stored form, `to_json_value` a separate view of the
 * same fields.
 */
#include "runtime/update_state.hpp"

#include "common/display_text.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumetra::runtime {
namespace {

using number::u128;

// Indexed by the value of `UpdatePhase`, so the order must follow the enum, here and in the names
// below. These texts are what the state document holds: changing one makes documents already
// stored unreadable.
constexpr std::array<std::string_view, 10> k_phase_texts{
    "up_to_date", "checking", "downloading", "staged",      "restarting",
    "validating", "updated",  "failed",      "rolled_back", "update_required",
};
constexpr std::array<std::string_view, 10> k_phase_names{
    "UpToDate",   "Checking", "Downloading", "Staged",     "Restarting",
    "Validating", "Updated",  "Failed",      "RolledBack", "UpdateRequired",
};
constexpr std::array<std::string_view, 4> k_class_texts{"transient", "integrity", "incompatible",
                                                        "activation"};
constexpr std::array<std::string_view, 4> k_class_names{"Transient", "Integrity", "Incompatible",
                                                        "Activation"};

constexpr std::string_view k_recovered_message = "recovered an interrupted runtime activation";

// Every stored error text is shown later (status panel, dashboard): the same rule as an
// error line, so that it is valid UTF-8 and carries no control characters.
std::string display_safe(std::string text) {
  // Only text that fails the test is escaped, so ordinary messages keep their exact bytes.
  return is_display_safe(text) ? std::move(text) : escaped_for_display(text);
}

void write_record(json::PrettyWriter& out, const RuntimeRecord& record) {
  out.begin_object();
  out.key("version");
  out.string(record.version);
  out.key("sequence");
  out.number(record.sequence);
  out.key("url");
  out.string(record.url);
  out.key("sha256");
  out.string(record.sha256);
  out.key("size");
  out.number(record.size);
  out.key("database_schema");
  out.number(record.database_schema);
  out.end_object();
}

void write_failure(json::PrettyWriter& out, const FailedRelease& failure) {
  out.begin_object();
  out.key("version");
  out.string(failure.version);
  out.key("sequence");
  out.number(failure.sequence);
  out.key("class");
  out.string(json_text(failure.failure_class));
  out.key("attempts");
  out.number(failure.attempts);
  out.key("message");
  out.string(failure.message);
  out.key("recorded_unix_ms");
  out.number(failure.recorded_unix_ms);
  // Left out when unset, unlike the fields that go through `write_optional`, which appear as null.
  if (failure.recorded_run) {
    out.key("recorded_run");
    out.string(*failure.recorded_run);
  }
  out.end_object();
}

// The key is written in both cases, so a document lists the same fields whether or not they hold a
// value.
template <class T, class Write>
void write_optional(json::PrettyWriter& out, std::string_view key, const std::optional<T>& value,
                    Write write) {
  out.key(key);
  if (value) {
    write(out, *value);
  } else {
    out.null();
  }
}

void write_text(json::PrettyWriter& out, const std::string& text) {
  out.string(text);
}
void write_number(json::PrettyWriter& out, u128 value) {
  out.number(value);
}

Result<RuntimeRecord> read_record(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "struct RuntimeRecord"));
  RuntimeRecord record;
  record.version = LUMETRA_TRY(object.string("version"));
  record.sequence = LUMETRA_TRY(object.u64("sequence"));
  record.url = LUMETRA_TRY(object.string("url"));
  record.sha256 = LUMETRA_TRY(object.string("sha256"));
  record.size = LUMETRA_TRY(object.u64("size"));
  record.database_schema = LUMETRA_TRY(object.u64("database_schema"));
  return record;
}

Result<UpdatePhase> read_phase(const json::Value& value) {
  const auto index = LUMETRA_TRY(json::to_variant(value, k_phase_texts, "enum UpdatePhase"));
  // The cast relies on the index being a position in `k_phase_texts`: "staged" stands at 3, which
  // must be the value of its enumerator.
  return static_cast<UpdatePhase>(index);
}

Result<FailureClass> read_class(const json::Value& value) {
  const auto index = LUMETRA_TRY(json::to_variant(value, k_class_texts, "enum FailureClass"));
  return static_cast<FailureClass>(index);
}

Result<FailedRelease> read_failure(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "struct FailedRelease"));
  FailedRelease failure;
  failure.version = LUMETRA_TRY(object.string("version"));
  failure.sequence = LUMETRA_TRY(object.u64("sequence"));
  failure.failure_class = LUMETRA_TRY(object.field("class", read_class));
  failure.attempts = LUMETRA_TRY(object.u32("attempts"));
  failure.message = LUMETRA_TRY(object.string("message"));
  failure.recorded_unix_ms = LUMETRA_TRY(object.u128("recorded_unix_ms"));
  failure.recorded_run = LUMETRA_TRY(object.optional_field("recorded_run", json::to_string));
  return failure;
}

// The first field that fails ends the read, so the caller gets a whole state or an error, never a
// half-filled one. The schema number is stored without being judged; `StateStore::load` does that.
Result<UpdateState> read_state(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "struct UpdateState"));
  UpdateState state;
  state.schema_version = LUMETRA_TRY(object.u32("schema_version"));
  state.active = LUMETRA_TRY(object.optional_field("active", read_record));
  state.previous = LUMETRA_TRY(object.optional_field("previous", read_record));
  state.pending = LUMETRA_TRY(object.optional_field("pending", read_record));
  state.last_known_good = LUMETRA_TRY(object.optional_field("last_known_good", read_record));
  state.phase = LUMETRA_TRY(object.field("phase", read_phase));
  state.latest_available = LUMETRA_TRY(object.optional_field("latest_available", json::to_string));
  state.highest_trusted_sequence = LUMETRA_TRY(object.u64("highest_trusted_sequence"));
  state.last_checked_unix_ms =
      LUMETRA_TRY(object.optional_field("last_checked_unix_ms", json::to_u128));
  state.last_transition_unix_ms = LUMETRA_TRY(object.u128("last_transition_unix_ms"));
  state.last_error = LUMETRA_TRY(object.optional_field("last_error", json::to_string));
  state.last_failure = LUMETRA_TRY(object.optional_field("last_failure", read_failure));
  return state;
}

Result<nlohmann::json> time_value(u128 value) {
  // A JSON value of this library holds integers of at most 64 bits. 18446744073709551615 still
  // passes; one more is an error instead of a wrapped time. `serialize` has no such check, as it
  // hands the 128-bit number to the writer.
  if (value > std::numeric_limits<std::uint64_t>::max()) {
    return fail("number out of range");
  }
  return nlohmann::json(static_cast<std::uint64_t>(value));
}

nlohmann::json record_value(const std::optional<RuntimeRecord>& record) {
  if (!record) {
    return nullptr;
  }
  return nlohmann::json{{"version", record->version}, {"sequence", record->sequence},
                        {"url", record->url},         {"sha256", record->sha256},
                        {"size", record->size},       {"database_schema", record->database_schema}};
}

} // namespace

std::string_view json_text(UpdatePhase phase) {
  // `at` throws for a value outside the table, such as a number cast to the enum, instead of
  // reading past its end.
  return k_phase_texts.at(static_cast<std::size_t>(phase));
}
std::string_view display_name(UpdatePhase phase) {
  return k_phase_names.at(static_cast<std::size_t>(phase));
}
std::string_view json_text(FailureClass failure_class) {
  return k_class_texts.at(static_cast<std::size_t>(failure_class));
}
std::string_view display_name(FailureClass failure_class) {
  return k_class_names.at(static_cast<std::size_t>(failure_class));
}

namespace update_state {

TimePoint system_now() {
  return std::chrono::system_clock::now();
}

u128 unix_ms(TimePoint time) {
  const auto since = time.time_since_epoch();
  // A time before the epoch becomes 0; its negative count would turn into a huge number in the
  // unsigned type below.
  if (since < TimePoint::duration::zero()) {
    return 0;
  }
  // The conversion cuts off fractions: 1.999 ms gives 1.
  return static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

u128 now_unix_ms(Clock clock) {
  return unix_ms(clock());
}

} // namespace update_state

UpdateState UpdateState::make_default(Clock clock) {
  UpdateState state;
  state.last_transition_unix_ms = update_state::now_unix_ms(clock);
  return state;
}

// The first record becomes active and last known good together, so `on_trial` is false from the
// start.
UpdateState UpdateState::bootstrap(RuntimeRecord record, Clock clock) {
  UpdateState state;
  state.phase = UpdatePhase::UpToDate;
  state.latest_available = record.version;
  state.highest_trusted_sequence = record.sequence;
  state.active = record;
  // The move has to stay behind the other uses of `record`, which still read or copy it.
  state.last_known_good = std::move(record);
  state.last_transition_unix_ms = update_state::now_unix_ms(clock);
  return state;
}

void UpdateState::adopt_active(RuntimeRecord record, Clock clock) {
  // The trusted sequence never drops here: with 12 stored and a record of sequence 9 it stays 12.
  // Phase, `pending` and `previous` are left as they are.
  highest_trusted_sequence = std::max(highest_trusted_sequence, record.sequence);
  active = record;
  last_known_good = std::move(record);
  last_error.reset();
  last_transition_unix_ms = update_state::now_unix_ms(clock);
}

void UpdateState::adopt_on_trial(RuntimeRecord record, Clock clock) {
  // Set aside first because `adopt_active` overwrites it with the new record. With A known good
  // and B adopted, B ends up active and A stays the record to return to. With no earlier good
  // record, B keeps both places and there is no trial.
  std::optional<RuntimeRecord> known_good = std::move(last_known_good);
  adopt_active(std::move(record), clock);
  if (known_good) {
    last_known_good = std::move(known_good);
  }
}

void UpdateState::record_check(UpdatePhase new_phase, std::optional<std::string> error,
                               Clock clock) {
  // One clock reading serves both fields, so the check and the transition carry the same time.
  const u128 now = update_state::now_unix_ms(clock);
  phase = new_phase;
  last_checked_unix_ms = now;
  last_transition_unix_ms = now;
  last_error = error ? std::optional(display_safe(std::move(*error))) : std::nullopt;
}

void UpdateState::stage(RuntimeRecord record, Clock clock) {
  // Version and sequence are taken before the record is moved into `pending`. An update staged
  // earlier is replaced, while `active` stays in use.
  latest_available = record.version;
  highest_trusted_sequence = std::max(highest_trusted_sequence, record.sequence);
  pending = std::move(record);
  phase = UpdatePhase::Staged;
  last_error.reset();
  last_transition_unix_ms = update_state::now_unix_ms(clock);
}

bool UpdateState::begin_staged_activation(Clock clock) {
  if (!pending) {
    return false;
  }
  // `active` does not change yet, and `pending` stays set until the commit or a rollback. That is
  // how `recover_interrupted_activation` can later tell that an activation was cut short.
  previous = active;
  phase = UpdatePhase::Restarting;
  last_error.reset();
  last_transition_unix_ms = update_state::now_unix_ms(clock);
  return true;
}

// Tests neither the phase nor `pending`; the caller keeps the order and calls this after
// `begin_staged_activation`.
void UpdateState::begin_validation(Clock clock) {
  phase = UpdatePhase::Validating;
  last_error.reset();
  last_transition_unix_ms = update_state::now_unix_ms(clock);
}

bool UpdateState::commit_pending(Clock clock) {
  if (!pending) {
    return false;
  }
  active = std::move(pending);
  // A moved-from optional still counts as holding a value. Without the reset, the next
  // `commit_pending` would pass its test and activate an emptied record.
  pending.reset();
  // With nothing to fall back to, the first committed record is good at once. Otherwise the
  // earlier good record stays: after B is committed over A, `active` is B, `last_known_good` is A,
  // and B is on trial.
  if (!last_known_good) {
    last_known_good = active;
    last_failure.reset();
  }
  phase = UpdatePhase::Updated;
  last_error.reset();
  last_transition_unix_ms = update_state::now_unix_ms(clock);
  return true;
}

bool UpdateState::on_trial() const {
  // The trial is derived from the two records, not stored as a flag, so any transition that makes
  // them equal ends it.
  return active && last_known_good && *active != *last_known_good;
}

bool UpdateState::confirm_active(const RuntimeRecord& record, Clock clock) {
  // The record must be the one active now, so a late report about B cannot confirm a C that has
  // since taken its place.
  if (!active || *active != record || !on_trial()) {
    return false;
  }
  last_known_good = active;
  // The failure memory goes too, so a later failure of the same release counts from 1 again. The
  // phase is not touched.
  last_failure.reset();
  last_transition_unix_ms = update_state::now_unix_ms(clock);
  return true;
}

bool UpdateState::roll_back_active(const RuntimeRecord& record, std::string message, Clock clock) {
  // `on_trial` also guarantees that `last_known_good` holds a record, so the rollback below cannot
  // leave `active` empty.
  if (!active || *active != record || !on_trial()) {
    return false;
  }
  active = last_known_good;
  // An update staged during the trial survives the rollback and stays ready; the phase says rolled
  // back only when nothing is pending.
  phase = pending ? UpdatePhase::Staged : UpdatePhase::RolledBack;
  last_error = display_safe(std::move(message));
  last_transition_unix_ms = update_state::now_unix_ms(clock);
  return true;
}

void UpdateState::rollback_pending(std::string message, Clock clock) {
  // There is no guard here: if no record was ever known good, `active` becomes none as well.
  // Unlike `roll_back_active`, this gives up the pending update.
  active = last_known_good;
  pending.reset();
  phase = UpdatePhase::RolledBack;
  last_error = display_safe(std::move(message));
  last_transition_unix_ms = update_state::now_unix_ms(clock);
}

// Turns an activation that did not go ahead back into a staged update. `pending` and `active` stay
// as they were, so `begin_staged_activation` can be called again.
bool UpdateState::keep_staged(std::string message, Clock clock) {
  if (!pending) {
    return false;
  }
  phase = UpdatePhase::Staged;
  last_error = display_safe(std::move(message));
  last_transition_unix_ms = update_state::now_unix_ms(clock);
  return true;
}

bool UpdateState::recover_interrupted_activation(Clock clock) {
  // These two phases lie between the start of an activation and its commit or rollback. After a
  // commit the phase is Updated and `pending` is empty, so a finished activation is not undone.
  const bool interrupted = phase == UpdatePhase::Restarting || phase == UpdatePhase::Validating;
  if (!pending || !interrupted) {
    return false;
  }
  rollback_pending(std::string(k_recovered_message), clock);
  return true;
}

bool UpdateState::recover_cut_short_download(Clock clock) {
  if (phase != UpdatePhase::Downloading) {
    return false;
  }
  // The phase is chosen from what the state still holds: a pending record gives Staged, an active
  // one alone gives UpToDate, and neither gives Checking. `last_error` is kept.
  phase = pending ? UpdatePhase::Staged : active ? UpdatePhase::UpToDate : UpdatePhase::Checking;
  last_transition_unix_ms = update_state::now_unix_ms(clock);
  return true;
}

void UpdateState::record_failure(std::string version, std::uint64_t sequence,
                                 FailureClass failure_class, std::string message, Clock clock) {
  // Escaped before the comparison because the stored version was escaped too. Raw text with a
  // control character would never match it, and the count would start at 1 each time.
  version = display_safe(std::move(version));
  std::uint32_t attempts = 1;
  if (last_failure && last_failure->version == version && last_failure->sequence == sequence) {
    const std::uint32_t earlier = last_failure->attempts;
    // Three failures in a row of one version and sequence count 1, 2, 3; a different version or
    // sequence starts at 1, while the failure class plays no part. At 4294967295 the count stays
    // put instead of wrapping to 0.
    attempts = earlier == std::numeric_limits<std::uint32_t>::max() ? earlier : earlier + 1;
  }
  // Replaces the earlier failure whole, so just the last failing release is remembered. Phase,
  // `last_error` and the transition time do not change.
  last_failure = FailedRelease{
      .version = std::move(version),
      .sequence = sequence,
      .failure_class = failure_class,
      .attempts = attempts,
      .message = display_safe(std::move(message)),
      .recorded_unix_ms = update_state::now_unix_ms(clock),
  };
}

// The keys must stay those that `read_state` looks up, since `deserialize` reads this text back.
// The closing line break is added by `StateStore::save`.
Result<std::string> UpdateState::serialize() const {
  json::PrettyWriter out;
  out.begin_object();
  out.key("schema_version");
  out.number(schema_version);
  write_optional(out, "active", active, write_record);
  write_optional(out, "previous", previous, write_record);
  write_optional(out, "pending", pending, write_record);
  write_optional(out, "last_known_good", last_known_good, write_record);
  out.key("phase");
  out.string(json_text(phase));
  write_optional(out, "latest_available", latest_available, write_text);
  out.key("highest_trusted_sequence");
  out.number(highest_trusted_sequence);
  write_optional(out, "last_checked_unix_ms", last_checked_unix_ms, write_number);
  out.key("last_transition_unix_ms");
  out.number(last_transition_unix_ms);
  write_optional(out, "last_error", last_error, write_text);
  write_optional(out, "last_failure", last_failure, write_failure);
  out.end_object();
  return std::move(out).finish();
}

// The library's default object sorts its keys, so they come out in another order than in
// `serialize`. A time too large for 64 bits fails the whole conversion.
Result<nlohmann::json> UpdateState::to_json_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["schema_version"] = schema_version;
  value["active"] = record_value(active);
  value["previous"] = record_value(previous);
  value["pending"] = record_value(pending);
  value["last_known_good"] = record_value(last_known_good);
  value["phase"] = json_text(phase);
  value["latest_available"] = latest_available ? nlohmann::json(*latest_available) : nullptr;
  value["highest_trusted_sequence"] = highest_trusted_sequence;
  // Null goes in first so that the key is present even when there was no check.
  value["last_checked_unix_ms"] = nullptr;
  if (last_checked_unix_ms) {
    value["last_checked_unix_ms"] = LUMETRA_TRY(time_value(*last_checked_unix_ms));
  }
  value["last_transition_unix_ms"] = LUMETRA_TRY(time_value(last_transition_unix_ms));
  value["last_error"] = last_error ? nlohmann::json(*last_error) : nullptr;
  value["last_failure"] = nullptr;
  if (last_failure) {
    value["last_failure"] = nlohmann::json{
        {"version", last_failure->version},
        {"sequence", last_failure->sequence},
        {"class", json_text(last_failure->failure_class)},
        {"attempts", last_failure->attempts},
        {"message", last_failure->message},
        {"recorded_unix_ms", LUMETRA_TRY(time_value(last_failure->recorded_unix_ms))},
    };
    if (last_failure->recorded_run) {
      value["last_failure"]["recorded_run"] = *last_failure->recorded_run;
    }
  }
  return value;
}

Result<UpdateState> UpdateState::deserialize(std::string_view text) {
  const json::Value root = LUMETRA_TRY(json::parse(text));
  // Broken JSON and JSON of the wrong shape come back through the same result, so
  // `StateStore::load` puts one message over both.
  return read_state(root);
}

} // namespace lumetra::runtime
