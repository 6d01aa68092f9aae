// The update check, the recording of its failures, and the worker thread's body.

#include "runtime/update_worker.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"
#include "net/http_client.hpp"
#include "platform/env_lookup.hpp"
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/distribution.hpp"
#include "runtime/resolution.hpp"
#include "runtime/sha256.hpp"
#include "runtime/state_store.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

constexpr std::uint32_t k_activation_attempts = 3;
constexpr std::uint64_t k_derived_interval_base = 3600;
constexpr std::uint64_t k_derived_interval_spread = 301;

// The moment this process's first update check got past resolving a release; set once.
number::u128 first_check_unix_ms() {
  static const number::u128 first = update_state::now_unix_ms();
  return first;
}

bool names_release(const RuntimeRecord& record, const RuntimeArtifact& release) {
  return record.version == release.version && record.sha256 == release.sha256;
}

void say(const UpdateCheck& check, std::string_view line) {
  check.report.err(fmt::format("{}\n", line));
}

std::string held_back_notice(const RuntimeArtifact& release, const FailedRelease& failure) {
  return fmt::format(
      "{} runtime {} is not being retried automatically ({} failure, {} attempt(s)): {}",
      product::k_display_name, escaped_for_display(release.version), failure.failure_class,
      failure.attempts, failure.message);
}

// The branch after a release was resolved that needs no download; none when it is new.
std::optional<CheckOutcome> settled_without_download(const UpdateCheck& check, UpdateState& state,
                                                     const RuntimeArtifact& release) {
  if (state.last_failure &&
      held_back_by_failure(*state.last_failure, release, first_check_unix_ms())) {
    say(check, held_back_notice(release, *state.last_failure));
    return CheckOutcome::HeldBack;
  }
  if (state.active && names_release(*state.active, release)) {
    state.record_check(UpdatePhase::UpToDate, std::nullopt);
    return CheckOutcome::UpToDate;
  }
  if (state.pending && names_release(*state.pending, release) &&
      state.pending->sequence == release.sequence) {
    state.record_check(UpdatePhase::Staged, std::nullopt);
    return CheckOutcome::AlreadyStaged;
  }
  return std::nullopt;
}

// Stages the downloaded release and, in HTTP mode, begins its activation and hands it to
// the supervisor with the activation lock, which this check took (`activation`; none when
// another holder has it); true when a restart is to be asked for. The lock stays with the
// release until the new start commits or rolls it back, so that another start never takes a
// live activation for an interrupted one.
Result<bool> stage_release(const UpdateCheck& check, const StateStore& store, UpdateState& state,
                           const RuntimeArtifact& release,
                           std::optional<platform::FileLock> activation) {
  state.stage(runtime_record(release));
  if (!check.restart_now) {
    activation.reset();
  }
  if (activation) {
    (void)state.begin_staged_activation();
  }
  // Saved before the supervisor sees the release, so that a failed save leaves it running
  // what the state says.
  LUMETRA_TRY(store.save(state));
  if (!activation) {
    return false;
  }
  const std::lock_guard guard(check.shared.mutex);
  check.shared.artifact = release;
  check.shared.activation_lock = std::move(activation);
  return true;
}

struct Checked {
  CheckOutcome outcome = CheckOutcome::Skipped;
  std::string version; // of the resolved release
};

// The part of the check that runs under the update-state lock.
Result<Checked> check_locked(const UpdateCheck& check, const StateStore& store) {
  auto loaded = LUMETRA_TRY(store.load());
  UpdateState state = loaded ? std::move(*loaded) : UpdateState::make_default();
  // Taken under the update-state lock without waiting, so the lock order cannot invert. A
  // pending release whose lock is held elsewhere (or by this process's supervisor) is being
  // validated: nothing is written, not even the phase, and a newer release waits for the
  // next check.
  std::optional<platform::FileLock> activation = LUMETRA_TRY(try_acquire_activation_lock());
  if (!activation && state.pending) {
    return Checked{CheckOutcome::ActivationInProgress, state.pending->version};
  }
  state.record_check(UpdatePhase::Checking, std::nullopt);
  LUMETRA_TRY(store.save(state));
  const RuntimeArtifact release =
      LUMETRA_TRY(resolve_runtime_artifact_after(state.highest_trusted_sequence, check.stop));
  state.latest_available = release.version;
  state.highest_trusted_sequence = std::max(state.highest_trusted_sequence, release.sequence);
  (void)first_check_unix_ms();
  if (const auto settled = settled_without_download(check, state, release)) {
    LUMETRA_TRY(store.save(state));
    return Checked{*settled, release.version};
  }
  state.record_check(UpdatePhase::Downloading, std::nullopt);
  LUMETRA_TRY(store.save(state));
  LUMETRA_TRY(cache_release_without_waiting(release, check.report, check.stop));
  const bool restart =
      LUMETRA_TRY(stage_release(check, store, state, release, std::move(activation)));
  return Checked{restart ? CheckOutcome::Restarting : CheckOutcome::Staged, release.version};
}

// Waits `seconds` or until a stop is requested; true when stopped.
bool sleep_unless_stopped(std::uint64_t seconds, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  return never.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; }) ||
         stop.stop_requested();
}

} // namespace

Result<CheckOutcome> check_for_runtime_update(const UpdateCheck& check) {
  const StateStore store = state_store();
  std::optional<UpdateLock> lock = LUMETRA_TRY(store.try_acquire_lock());
  if (!lock) {
    return CheckOutcome::Skipped;
  }
  const Checked checked = LUMETRA_TRY(check_locked(check, store));
  lock.reset();
  const std::string version = escaped_for_display(checked.version);
  if (checked.outcome == CheckOutcome::Restarting) {
    say(check, fmt::format("{} runtime {} downloaded; restarting to activate it.",
                           product::k_display_name, version));
    if (!check.request_restart || !check.request_restart()) {
      return fail(Error("the supervisor no longer takes messages")
                      .context("failed to request runtime restart"));
    }
  } else if (checked.outcome == CheckOutcome::Staged) {
    say(check, fmt::format("{} runtime {} downloaded and staged for the next session.",
                           product::k_display_name, version));
  }
  return checked.outcome;
}

void record_update_error(const Error& error) {
  const StateStore store = state_store();
  auto lock = store.try_acquire_lock();
  if (!lock || !*lock) {
    return;
  }
  auto loaded = store.load();
  if (!loaded || !*loaded) {
    return;
  }
  UpdateState state = std::move(**loaded);
  const std::string message = error.display();
  const FailureClass failure_class = failure_class_of(error);
  const UpdatePhase phase = failure_class == FailureClass::Incompatible
                                ? UpdatePhase::UpdateRequired
                                : UpdatePhase::Failed;
  if (failure_class != FailureClass::Transient && state.latest_available) {
    state.record_failure(*state.latest_available, state.highest_trusted_sequence, failure_class,
                         message);
  }
  state.record_check(phase, message);
  (void)store.save(state);
}

bool held_back_by_failure(const FailedRelease& failure, const RuntimeArtifact& release,
                          number::u128 first_check_unix_ms) {
  if (failure.sequence != release.sequence || failure.version != release.version) {
    return false;
  }
  switch (failure.failure_class) {
  case FailureClass::Transient:
  case FailureClass::Incompatible:
    return false;
  case FailureClass::Integrity:
    return true;
  case FailureClass::Activation:
    return failure.attempts >= k_activation_attempts ||
           failure.recorded_unix_ms >= first_check_unix_ms;
  }
  return false;
}

bool auto_update_enabled() {
  if (const auto version = platform::env_lookup(platform::setting::version);
      version && *version != k_latest_channel) {
    return false;
  }
  return platform::env_lookup(platform::setting::auto_update) != "0";
}

std::uint64_t update_interval() {
  const auto text = platform::env_lookup(platform::setting::update_interval_seconds);
  if (const auto value = text ? number::parse_decimal<std::uint64_t>(*text) : std::nullopt) {
    return std::clamp(*value, k_min_update_interval, k_max_update_interval);
  }
  const std::string digest = crypto::sha256_hex(utf8::decode_lossy(product_data_dir().string()));
  if (digest.size() < 4) {
    return k_derived_interval_base;
  }
  const std::uint64_t first_two = std::stoul(digest.substr(0, 4), nullptr, 16);
  return k_derived_interval_base + first_two % k_derived_interval_spread;
}

void run_update_worker(const WorkerLink& link, const std::stop_token& stop) {
  if (!link.wait_ready || !link.wait_ready(stop)) {
    return;
  }
  const UpdateCheck check{.shared = *link.shared,
                          .request_restart = link.request_restart,
                          .restart_now = link.restart_now,
                          .report = link.report,
                          .stop = stop};
  while (!stop.stop_requested()) {
    auto checked = check_for_runtime_update(check);
    if (!checked) {
      if (stop.stop_requested()) {
        return; // a cancelled transfer is no failure of the release
      }
      link.report.err(fmt::format("{} automatic update check failed: {}\n", product::k_display_name,
                                  checked.error().display()));
      record_update_error(checked.error());
    }
    if (sleep_unless_stopped(update_interval(), stop)) {
      return;
    }
  }
}

} // namespace lumetra::runtime
