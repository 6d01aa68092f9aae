#include "runtime/runtime_selection.hpp"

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

// A recorded release usable for this start: matching the channel, with a valid cache.
std::optional<RuntimeArtifact> usable(const std::optional<RuntimeRecord>& record,
                                      std::string_view channel) {
  if (!record || !matches_channel(*record, channel) || !cached_artifact_is_valid(*record)) {
    return std::nullopt;
  }
  return runtime_artifact_from_record(*record);
}

// The choice among recorded releases, or none when a fresh resolution is needed. A staged
// release is activated only by a start that holds the activation lock.
Result<std::optional<RuntimeArtifact>> choose_recorded(const StateStore& store, UpdateState& state,
                                                       bool may_activate, bool& activated) {
  const std::string channel = release_channel();
  if (may_activate && state.phase == UpdatePhase::Staged) {
    if (auto staged = usable(state.pending, channel)) {
      (void)state.begin_staged_activation();
      LUMETRA_TRY(store.save(state));
      activated = true;
      return std::move(*staged);
    }
  }
  if (auto active = usable(state.active, channel)) {
    return std::move(*active);
  }
  if (auto known_good = usable(state.last_known_good, channel)) {
    return std::move(*known_good);
  }
  return std::optional<RuntimeArtifact>{};
}

Result<SelectedRuntime> select_locked(const StateStore& store, bool skip_local,
                                      const std::stop_token& stop) {
  auto loaded = LUMETRA_TRY(store.load());
  UpdateState state = loaded ? std::move(*loaded) : UpdateState::make_default();
  // Taken under the update-state lock without waiting, so the lock order cannot invert.
  std::optional<platform::FileLock> activation = LUMETRA_TRY(try_acquire_activation_lock());
  bool recovered = activation && state.recover_interrupted_activation();
  recovered = state.recover_cut_short_download() || recovered;
  if (recovered) {
    LUMETRA_TRY(store.save(state));
  }
  if (!skip_local) {
    bool activated = false;
    if (auto chosen =
            LUMETRA_TRY(choose_recorded(store, state, activation.has_value(), activated))) {
      if (!activated) {
        activation.reset();
      }
      return SelectedRuntime{std::move(*chosen), std::move(activation)};
    }
  }
  return SelectedRuntime{
      LUMETRA_TRY(resolve_runtime_artifact_after(state.highest_trusted_sequence, stop)),
      std::nullopt};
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

Status write_sidecar(const VersionDir& version, std::string_view digest) {
  auto result = [&]() -> Status {
    auto file = LUMETRA_TRY(
        platform::File::open(runtime_sidecar_path(version), platform::OpenMode::WriteTruncate));
    LUMETRA_TRY(file.write_all(std::string(digest) + "\n"));
    return file.close();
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
  auto target = platform::TempFile::create(runtime, "extracting", platform::TempName::Unique, 0755);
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
      platform::remove_temporary_siblings(target, suffix);
    }
  }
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

Result<std::optional<platform::FileLock>> try_acquire_activation_lock() {
  const auto path = update_state_dir() / "activation.lock";
  if (auto made = platform::create_directories(path.parent_path()); !made) {
    return fail(std::move(made.error()).context("failed to create runtime update lock directory"));
  }
  auto lock = platform::FileLock::open(path);
  if (!lock) {
    return fail(std::move(lock.error()).context("failed to open runtime activation lock"));
  }
  auto held = lock->try_lock();
  if (!held) {
    return fail(std::move(held.error()).context("failed to acquire runtime activation lock"));
  }
  if (!*held) {
    return std::optional<platform::FileLock>{};
  }
  return std::optional<platform::FileLock>{std::move(*lock)};
}

Result<SelectedRuntime> select_runtime_for_start(bool skip_local, const std::stop_token& stop,
                                                 const platform::terminal::Reporter& report) {
  const StateStore store = state_store();
  const auto waiting = [&report](std::optional<platform::Pid> holder) {
    report.err(fmt::format("{} is waiting for the runtime update lock, held by {}.\n",
                           product::k_display_name,
                           holder ? fmt::format("PID {}", *holder) : "another process"));
  };
  const UpdateLock lock = LUMETRA_TRY(store.acquire_lock(stop, waiting));
  return select_locked(store, skip_local, stop);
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
// left alone, and so is an active one of the same version.
bool records_placed(const UpdateState& state, const RuntimeArtifact& artifact) {
  return state.pending || (state.active && state.active->version == artifact.version);
}

} // namespace

Status persist_bootstrap(const RuntimeArtifact& artifact, const std::stop_token& stop) {
  const StateStore store = state_store();
  // Read first without the lock: every restart of the active release ends here, and it must
  // never wait for a holder of the lock, such as an update check that is downloading.
  if (auto seen = LUMETRA_TRY(store.load()); seen && records_placed(*seen, artifact)) {
    return {};
  }
  const UpdateLock lock = LUMETRA_TRY(store.acquire_lock(stop));
  auto loaded = LUMETRA_TRY(store.load());
  if (!loaded) {
    return store.save(UpdateState::bootstrap(runtime_record(artifact)));
  }
  UpdateState& state = *loaded;
  if (records_placed(state, artifact)) {
    return {};
  }
  // The release was checked against the trusted sequence under an earlier hold of the lock;
  // another process may have adopted a newer one since.
  if (artifact.sequence < state.highest_trusted_sequence &&
      !platform::env_switch_on(platform::setting::allow_downgrade)) {
    return fail(
        classify(Error(fmt::format("release manifest sequence {} is older than trusted sequence {}",
                                   artifact.sequence, state.highest_trusted_sequence)),
                 FailureClass::Integrity));
  }
  state.adopt_active(runtime_record(artifact));
  return store.save(state);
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
