// The update check, the recording of its failures, and the worker thread's body.

#include "runtime/update_worker.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"
#include "net/http_client.hpp"
#include "platform/env_lookup.hpp"
#include "platform/process.hpp"
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/distribution.hpp"
#include "runtime/resolution.hpp"
#include "runtime/sha256.hpp"
#include "runtime/state_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace lumetra::runtime {
namespace {

constexpr std::uint32_t k_activation_attempts = 3;
constexpr std::uint64_t k_derived_interval_base = 3600;
constexpr std::uint64_t k_derived_interval_spread = 301;

std::atomic<bool> g_checks_begun{false};

// This process's checking run id: 128 random bits in hexadecimal (the pid and the clock
// when no random bytes can be had), made once.
const std::string& run_id() {
  static const std::string id = [] {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
      std::string hex;
      for (const unsigned char byte : bytes) {
        hex += fmt::format("{:02x}", byte);
      }
      return hex;
    }
    return fmt::format("{}-{}", platform::current_process_id(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  return id;
}

// Marks that this process's first update check got past resolving a release.
void begin_checking_run() {
  (void)run_id();
  g_checks_begun.store(true);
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

// The branch after a release was resolved that needs no download; none when it is new. A
// pending release counts as staged only while its cached copy verifies (`pending_cached`):
// one whose copy was damaged is fetched again.
std::optional<CheckOutcome> settled_without_download(const UpdateCheck& check, UpdateState& state,
                                                     const RuntimeArtifact& release,
                                                     bool pending_cached) {
  if (state.last_failure && held_back_by_failure(*state.last_failure, release, run_id())) {
    say(check, held_back_notice(release, *state.last_failure));
    return CheckOutcome::HeldBack;
  }
  if (state.active && names_release(*state.active, release)) {
    state.record_check(UpdatePhase::UpToDate, std::nullopt);
    return CheckOutcome::UpToDate;
  }
  if (pending_cached && state.pending && names_release(*state.pending, release) &&
      state.pending->sequence == release.sequence) {
    state.record_check(UpdatePhase::Staged, std::nullopt);
    return CheckOutcome::AlreadyStaged;
  }
  return std::nullopt;
}

bool pending_names(const UpdateState& state, const RuntimeArtifact& release) {
  return state.pending && names_release(*state.pending, release) &&
         state.pending->sequence == release.sequence;
}

// Whether a pending release is being activated now (its activation lock is held, in this
// process or another): then the check writes nothing, so that the release validated is the
// one committed or rolled back. `activation` receives the lock when it was free.
Result<bool> activation_live(const UpdateState& state,
                             std::optional<platform::FileLock>& activation) {
  activation = LUMETRA_TRY(try_acquire_activation_lock());
  return !activation && state.pending.has_value();
}

struct Checked {
  CheckOutcome outcome = CheckOutcome::Skipped;
  std::string version; // of the resolved release
};

// The check's last transaction: stages the downloaded release and, in HTTP mode, begins its
// activation and hands it to the supervisor with the activation lock (true: a restart is to
// be asked for). The lock stays with the release until the new start commits or rolls it
// back, so that another start never takes a live activation for an interrupted one.
Result<Checked> stage_release(const UpdateCheck& check, const StateStore& store,
                              const RuntimeArtifact& release) {
  std::optional<platform::FileLock> activation;
  Checked checked{CheckOutcome::Staged, release.version};
  LUMETRA_TRY(store.transact([&](UpdateState& state, bool) -> Result<bool> {
    if (LUMETRA_TRY(activation_live(state, activation))) {
      checked.outcome = CheckOutcome::ActivationInProgress;
      return false;
    }
    state.stage(runtime_record(release));
    if (check.restart_now && activation) {
      (void)state.begin_staged_activation();
      checked.outcome = CheckOutcome::Restarting;
    }
    return true;
  }));
  // Saved before the supervisor sees the release, so that a failed save leaves it running
  // what the state says.
  if (checked.outcome == CheckOutcome::Restarting) {
    const std::lock_guard guard(check.shared.mutex);
    check.shared.artifact = release;
    check.shared.activation_lock = std::move(activation);
  }
  return checked;
}

// The phase the check found, set again after a check that failed; what it wrote (checking,
// downloading) never outlives it. The failure is kept as the last error.
void restore_phase(const StateStore& store, UpdatePhase before, const Error& failure) {
  (void)store.transact([&](UpdateState& state, bool stored) -> Result<bool> {
    if (!stored ||
        (state.phase != UpdatePhase::Checking && state.phase != UpdatePhase::Downloading)) {
      return false;
    }
    state.record_check(before, failure.display());
    return true;
  });
}

// The check after its first transaction (which found the phase `before`): the resolution
// and the download run without the update-state lock; each change of the state is a
// transaction of its own.
Result<Checked> check_unlocked(const UpdateCheck& check, const StateStore& store,
                               const UpdateState& begun) {
  const RuntimeArtifact release =
      LUMETRA_TRY(resolve_runtime_artifact_after(begun.highest_trusted_sequence, check.stop));
  begin_checking_run();
  const bool pending_cached = pending_names(begun, release) && cached_artifact_is_valid(release);
  std::optional<CheckOutcome> settled;
  LUMETRA_TRY(store.transact([&](UpdateState& state, bool) -> Result<bool> {
    std::optional<platform::FileLock> activation;
    if (LUMETRA_TRY(activation_live(state, activation))) {
      settled = CheckOutcome::ActivationInProgress;
      return false;
    }
    state.latest_available = release.version;
    state.highest_trusted_sequence = std::max(state.highest_trusted_sequence, release.sequence);
    settled = settled_without_download(check, state, release, pending_cached);
    if (!settled) {
      state.record_check(UpdatePhase::Downloading, std::nullopt);
    }
    return true;
  }));
  if (settled) {
    return Checked{*settled, release.version};
  }
  LUMETRA_TRY(cache_release_without_waiting(release, check.report, check.stop));
  return stage_release(check, store, release);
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
  // One check at a time; a busy update-state lock skips it as well.
  const std::optional<platform::FileLock> one_check = LUMETRA_TRY(try_acquire_check_lock());
  if (!one_check) {
    return CheckOutcome::Skipped;
  }
  UpdatePhase before = UpdatePhase::Checking;
  bool in_progress = false;
  const auto begun = LUMETRA_TRY(store.transact(
      [&](UpdateState& state, bool) -> Result<bool> {
        std::optional<platform::FileLock> activation;
        in_progress = LUMETRA_TRY(activation_live(state, activation));
        before = state.phase;
        if (in_progress) {
          return false;
        }
        state.record_check(UpdatePhase::Checking, std::nullopt);
        return true;
      },
      {.try_only = true}));
  if (!begun) {
    return CheckOutcome::Skipped;
  }
  if (in_progress) {
    return CheckOutcome::ActivationInProgress;
  }
  auto ran = check_unlocked(check, store, *begun);
  if (!ran) {
    restore_phase(store, before, ran.error());
    return fail(std::move(ran.error()));
  }
  const Checked checked = std::move(*ran);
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
  const std::string message = error.display();
  const FailureClass failure_class = failure_class_of(error);
  const UpdatePhase phase = failure_class == FailureClass::Incompatible
                                ? UpdatePhase::UpdateRequired
                                : UpdatePhase::Failed;
  (void)state_store().transact(
      [&](UpdateState& state, bool stored) -> Result<bool> {
        if (!stored) {
          return false;
        }
        if (failure_class != FailureClass::Transient && state.latest_available) {
          state.record_failure(*state.latest_available, state.highest_trusted_sequence,
                               failure_class, message);
          state.last_failure->recorded_run = checking_run();
        }
        state.record_check(phase, message);
        return true;
      },
      {.try_only = true});
}

std::optional<std::string> checking_run() {
  if (!g_checks_begun.load()) {
    return std::nullopt;
  }
  return run_id();
}

bool held_back_by_failure(const FailedRelease& failure, const RuntimeArtifact& release,
                          std::string_view this_run) {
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
    return failure.attempts >= k_activation_attempts || failure.recorded_run == this_run;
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
