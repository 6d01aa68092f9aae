#include "runtime/runtime_selection.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "platform/env_lookup.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "runtime/artifact_cache.hpp"
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/distribution.hpp"
#include "runtime/resolution.hpp"
#include "runtime/sha256.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

bool matches_channel(const RuntimeRecord& record, std::string_view channel) {
  return channel == k_latest_channel || channel == record.version;
}

bool verified_copy_exists(const RuntimeRecord& record);

// A recorded release usable for this start: matching the channel, with a verified copy,
// placed or cached, so that a start of a release whose placed copy verifies needs neither
// the cache nor the network.
std::optional<RuntimeArtifact> usable(const std::optional<RuntimeRecord>& record,
                                      std::string_view channel) {
  if (!record || !matches_channel(*record, channel) || !verified_copy_exists(*record)) {
    return std::nullopt;
  }
  return runtime_artifact_from_record(*record);
}

// A staged release that has no verified copy left (its cached copy was damaged or removed)
// is dropped from pending, saying why, so that the next update check fetches it again.
bool drop_unusable_staged(UpdateState& state) {
  if (!state.pending || state.phase != UpdatePhase::Staged) {
    return false;
  }
  const std::string message = fmt::format(
      "staged {} runtime {} has no valid cached copy; the next update check fetches it again",
      product::k_display_name, escaped_for_display(state.pending->version));
  state.pending.reset();
  state.record_check(state.active ? UpdatePhase::UpToDate : UpdatePhase::Checking, message);
  return true;
}

// The choice among recorded releases, or none when a fresh resolution is needed. A staged
// release is activated only by a start that may (`use`) and holds the activation lock; one
// that only tries it out runs it and leaves the state as it stands. `changed` is set when the
// state changed.
std::optional<RuntimeArtifact> choose_recorded(UpdateState& state, StagedUse use, bool may_activate,
                                               bool& activated, bool& changed) {
  const std::string channel = release_channel();
  const bool takes_staged =
      use == StagedUse::TryOut || (use == StagedUse::Activate && may_activate);
  if (takes_staged && state.phase == UpdatePhase::Staged && state.pending &&
      matches_channel(*state.pending, channel)) {
    if (auto staged = usable(state.pending, channel)) {
      if (use == StagedUse::Activate) {
        (void)state.begin_staged_activation();
        activated = true;
        changed = true;
      }
      return staged;
    }
    changed = drop_unusable_staged(state) || changed;
  }
  if (auto active = usable(state.active, channel)) {
    return active;
  }
  if (auto known_good = usable(state.last_known_good, channel)) {
    return known_good;
  }
  return std::nullopt;
}

// The selection's transaction: recovers what ended midway, then chooses among the recorded
// releases. `trusted` receives the highest trusted sequence for a fresh resolution.
Result<SelectedRuntime> select_recorded(const StateStore& store, bool skip_local, StagedUse use,
                                        const TransactionWait& wait, std::uint64_t& trusted,
                                        bool& chosen) {
  SelectedRuntime selected;
  LUMETRA_TRY(store.transact(
      [&](UpdateState& state, bool) -> Result<bool> {
        // Taken under the update-state lock without waiting, so the lock order cannot invert.
        std::optional<platform::FileLock> activation = LUMETRA_TRY(try_acquire_activation_lock());
        bool changed = activation && state.recover_interrupted_activation();
        if (LUMETRA_TRY(try_acquire_check_lock())) {
          changed = state.recover_cut_short_download() || changed;
        }
        trusted = state.highest_trusted_sequence;
        if (skip_local) {
          return changed;
        }
        bool activated = false;
        if (auto recorded =
                choose_recorded(state, use, activation.has_value(), activated, changed)) {
          selected.artifact = std::move(*recorded);
          if (activated) {
            selected.activation_lock = std::move(activation);
          }
          chosen = true;
        }
        return changed;
      },
      wait));
  return selected;
}

// True when the placed file may be reused: its sidecar names its digest and that digest is
// the release's signed one.
Result<bool> placed_copy_is_current(const RuntimeArtifact& artifact, const VersionDir& version) {
  constexpr auto read_failed = "failed to read extracted runtime cache";
  const auto runtime = signed_extracted_runtime_path(version);
  std::error_code ec;
  const bool present = std::filesystem::exists(runtime, ec);
  if (ec) {
    return fail(Error::os(ec)
                    .context(fmt::format("cannot examine {}", runtime.string()))
                    .context(read_failed));
  }
  if (!present) {
    return false;
  }
  const std::string sidecar =
      platform::read_file(runtime_sidecar_path(version), platform::k_max_state_file_bytes)
          .value_or("");
  auto digest = crypto::sha256_file_hex(runtime);
  if (!digest) {
    return fail(std::move(digest.error()).context(read_failed));
  }
  return sidecar == *digest + "\n" && *digest == artifact.sha256;
}

// True when the release has a verified copy on this machine: its placed runtime, checked
// against its sidecar and the signed digest, or its cached artifact. Never fails.
bool verified_copy_exists(const RuntimeRecord& record) {
  const auto version = VersionDir::make(record.version);
  if (!version) {
    return false;
  }
  const auto placed = placed_copy_is_current(runtime_artifact_from_record(record), *version);
  return (placed && *placed) || cached_artifact_is_valid(record);
}

Status write_sidecar(const VersionDir& version, std::string_view digest) {
  auto result = [&]() -> Status {
    auto file = LUMETRA_TRY(platform::TempFile::create(runtime_sidecar_path(version), "tmp",
                                                       platform::TempName::Unique, 0644,
                                                       platform::Links::Replaced));
    LUMETRA_TRY(file.write(std::string(digest) + "\n"));
    return file.commit(platform::FlushFailure::Ignored);
  }();
  if (!result) {
    return fail(std::move(result.error()).context("failed to write runtime.sha256 sidecar"));
  }
  return {};
}

// Copies `source` into `target`, hashing what it copies; the digest of the copy.
Result<std::string> copy_hashing(platform::File& source, platform::TempFile& target) {
  crypto::Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (true) {
    auto n = source.read_some(buffer);
    if (!n) {
      return fail(std::move(n.error()).context(
          fmt::format("failed to read the cached {} runtime", product::k_display_name)));
    }
    if (*n == 0) {
      return hasher.finish_hex();
    }
    const std::string_view chunk(buffer.data(), *n);
    hasher.update(chunk);
    if (auto wrote = target.write(chunk); !wrote) {
      return fail(std::move(wrote.error()).context("failed to write extracted runtime"));
    }
  }
}

// Copies the cached artifact to a temporary sibling of the runtime path, hashing what it
// copies, and renames it into place only when the copy is the release's signed bytes.
Status place_cached_copy(const RuntimeArtifact& artifact, const VersionDir& version) {
  const auto runtime = signed_extracted_runtime_path(version);
  auto source = platform::File::open(cached_artifact_path(version), platform::OpenMode::Read);
  if (!source) {
    return fail(
        std::move(source.error())
            .context(fmt::format("failed to read the cached {} runtime", product::k_display_name)));
  }
  if (auto made = platform::create_directories(runtime.parent_path()); !made) {
    return fail(std::move(made.error())
                    .context(fmt::format("failed to create {} runtime directory",
                                         product::k_display_name)));
  }
  // `<name>.extracting.<pid>.<n>`; a failure below removes it.
  auto target = platform::TempFile::create(runtime, "extracting", platform::TempName::Unique, 0755,
                                           platform::Links::Replaced);
  if (!target) {
    return fail(std::move(target.error()).context("failed to create temporary extracted runtime"));
  }
  const std::string digest = LUMETRA_TRY(copy_hashing(*source, *target));
  if (digest != artifact.sha256) {
    return fail(
        classify(Error("cached runtime changed while it was placed"), FailureClass::Integrity));
  }
  if (auto bits = target->set_permissions(0755); !bits) {
    return fail(std::move(bits.error()).context("failed to write extracted runtime"));
  }
  // A failed flush is ignored: the sidecar check catches a torn file at the next start.
  if (auto moved = target->commit(platform::FlushFailure::Ignored); !moved) {
    return fail(std::move(moved.error()).context("failed to atomically install extracted runtime"));
  }
  return write_sidecar(version, digest);
}

// Removes what downloads and placements of this version that were killed left behind. Only
// a holder of the version's lock calls it, and every download and placement of the version
// holds that lock, so none of these files is still being written.
void remove_leftover_temporaries(const VersionDir& version) {
  const std::filesystem::path targets[] = {cached_artifact_path(version),
                                           signed_extracted_runtime_path(version)};
  const std::string_view suffixes[] = {"download", "extracting"};
  for (const auto& target : targets) {
    for (const std::string_view suffix : suffixes) {
      platform::remove_temporary_siblings(target, suffix, platform::Links::Replaced);
    }
  }
  platform::remove_temporary_siblings(runtime_sidecar_path(version), "tmp",
                                      platform::Links::Replaced);
}

// Everything placement does while it holds the version's lock. A placed copy that verifies
// needs nothing of the cache: a restart of the runtime after a crash runs while the cache
// copy is gone and the channel is down.
Result<std::filesystem::path> place_locked(const RuntimeArtifact& artifact,
                                           const VersionDir& version, bool force,
                                           const platform::terminal::Reporter& report,
                                           const std::stop_token& stop) {
  remove_leftover_temporaries(version);
  const bool reuse = !force && LUMETRA_TRY(placed_copy_is_current(artifact, version));
  if (!reuse) {
    LUMETRA_TRY(ensure_artifact_cached(artifact, force, report, stop));
    LUMETRA_TRY(place_cached_copy(artifact, version));
  }
  LUMETRA_TRY(persist_bootstrap(artifact, stop));
  return signed_extracted_runtime_path(version);
}

} // namespace

StateStore state_store() {
  return StateStore(update_state_dir());
}

namespace {

// Opens the lock file `name` beside `update.lock` and takes it when it is free.
Result<std::optional<platform::FileLock>> try_lock_beside_state(std::string_view name,
                                                                std::string_view what) {
  const auto path = update_state_dir() / name;
  if (auto made = platform::create_directories(path.parent_path()); !made) {
    return fail(std::move(made.error()).context("failed to create runtime update lock directory"));
  }
  auto lock = platform::FileLock::open(path);
  if (!lock) {
    return fail(
        std::move(lock.error()).context(fmt::format("failed to open runtime {} lock", what)));
  }
  auto held = lock->try_lock();
  if (!held) {
    return fail(
        std::move(held.error()).context(fmt::format("failed to acquire runtime {} lock", what)));
  }
  if (!*held) {
    return std::optional<platform::FileLock>{};
  }
  return std::optional<platform::FileLock>{std::move(*lock)};
}

} // namespace

Result<std::optional<platform::FileLock>> try_acquire_activation_lock() {
  return try_lock_beside_state("activation.lock", "activation");
}

Result<std::optional<platform::FileLock>> try_acquire_check_lock() {
  return try_lock_beside_state("check.lock", "check");
}

Result<SelectedRuntime> select_runtime_for_start(bool skip_local, const std::stop_token& stop,
                                                 const platform::terminal::Reporter& report,
                                                 StagedUse use) {
  const StateStore store = state_store();
  const auto waiting = [&report](std::optional<platform::Pid> holder) {
    report.err(fmt::format("{} is waiting for the runtime update lock, held by {}.\n",
                           product::k_display_name,
                           holder ? fmt::format("PID {}", *holder) : "another process"));
  };
  std::uint64_t trusted = 0;
  bool chosen = false;
  SelectedRuntime selected = LUMETRA_TRY(select_recorded(
      store, skip_local, use, {.stop = stop, .on_waiting = waiting}, trusted, chosen));
  if (chosen) {
    return selected;
  }
  return SelectedRuntime{LUMETRA_TRY(resolve_runtime_artifact_after(trusted, stop)), std::nullopt};
}

Result<RuntimeArtifact> select_runtime_artifact(bool skip_local) {
  return std::move(LUMETRA_TRY(select_runtime_for_start(skip_local)).artifact);
}

namespace {

// Opens the per-version lock that guards a release's download and placement, unlocked.
Result<platform::FileLock> open_runtime_lock(const VersionDir& version) {
  const auto lock_path = runtime_lock_path(version);
  if (auto made = platform::create_directories(lock_path.parent_path()); !made) {
    return fail(
        std::move(made.error())
            .context(fmt::format("failed to create {} lock directory", product::k_display_name)));
  }
  auto lock = platform::FileLock::open(lock_path);
  if (!lock) {
    return fail(
        std::move(lock.error())
            .context(fmt::format("failed to open {} runtime lock", product::k_display_name)));
  }
  return lock;
}

} // namespace

Result<std::filesystem::path> prepare_extracted_runtime(const RuntimeArtifact& artifact, bool force,
                                                        const platform::terminal::Reporter& report,
                                                        const std::stop_token& stop) {
  const VersionDir version = LUMETRA_TRY(VersionDir::make(artifact.version));
  auto lock = LUMETRA_TRY(open_runtime_lock(version));
  if (auto locked = lock.lock(stop); !locked) {
    return fail(
        std::move(locked.error())
            .context(fmt::format("failed to lock {} runtime extraction", product::k_display_name)));
  }
  return place_locked(artifact, version, force, report, stop);
}

Status cache_release_without_waiting(const RuntimeArtifact& artifact,
                                     const platform::terminal::Reporter& report,
                                     const std::stop_token& stop) {
  const VersionDir version = LUMETRA_TRY(VersionDir::make(artifact.version));
  auto lock = LUMETRA_TRY(open_runtime_lock(version));
  const bool held =
      LUMETRA_TRY(with_context(lock.try_lock(), fmt::format("failed to lock {} runtime extraction",
                                                            product::k_display_name)));
  if (!held) {
    return fail(fmt::format("{} runtime {} is being placed by another process",
                            product::k_display_name, artifact.version));
  }
  remove_leftover_temporaries(version);
  return ensure_artifact_cached(artifact, false, report, stop);
}

namespace {

// Whether recording `artifact` as placed leaves the state as it is: a pending release is
// left alone, and so is an active one of the same version. So is a release the state keeps
// as the previous or last known good one: a start that chose it while another process was
// activating a newer one runs it, and the commit that came meanwhile stands.
bool records_placed(const UpdateState& state, const RuntimeArtifact& artifact) {
  if (state.pending || (state.active && state.active->version == artifact.version)) {
    return true;
  }
  const auto keeps = [&](const std::optional<RuntimeRecord>& kept) {
    return kept && kept->version == artifact.version && kept->sha256 == artifact.sha256;
  };
  return keeps(state.previous) || keeps(state.last_known_good);
}

} // namespace

Status persist_bootstrap(const RuntimeArtifact& artifact, const std::stop_token& stop) {
  const StateStore store = state_store();
  // Read first without the lock: every restart of the active release ends here, and it must
  // never wait for a holder of the lock, such as an update check that is downloading.
  if (auto seen = LUMETRA_TRY(store.load()); seen && records_placed(*seen, artifact)) {
    return {};
  }
  LUMETRA_TRY(store.transact(
      [&](UpdateState& state, bool stored) -> Result<bool> {
        if (!stored) {
          state = UpdateState::bootstrap(runtime_record(artifact));
          return true;
        }
        if (records_placed(state, artifact)) {
          return false;
        }
        // The release was checked against the trusted sequence in an earlier
        // transaction; another process may have adopted a newer one since.
        if (artifact.sequence < state.highest_trusted_sequence &&
            !platform::env_switch_on(platform::setting::allow_downgrade)) {
          return fail(classify(
              Error(fmt::format("release manifest sequence {} is older than trusted sequence {}",
                                artifact.sequence, state.highest_trusted_sequence)),
              FailureClass::Integrity));
        }
        state.adopt_active(runtime_record(artifact));
        return true;
      },
      {.stop = stop}));
  return {};
}

Result<std::filesystem::path> ensure_base(const platform::terminal::Reporter& report) {
  const RuntimeArtifact artifact = LUMETRA_TRY(select_runtime_artifact(true));
  return prepare_extracted_runtime(artifact, true, report);
}

RuntimeArtifact locked_artifact(SharedArtifact& shared) {
  const std::lock_guard guard(shared.mutex);
  return shared.artifact;
}

} // namespace lumetra::runtime
