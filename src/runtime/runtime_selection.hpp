#pragma once
// Which runtime release a start runs, and where its executable is placed.
//
// Lock order: a holder of a per-version placement lock may take the update-state lock
// (recording the placed release), never the reverse.

#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/reporter.hpp"
#include "runtime/artifact_cache.hpp"
#include "runtime/runtime_artifact.hpp"
#include "runtime/state_store.hpp"
#include "runtime/update_state.hpp"

#include <optional>

#include <filesystem>
#include <mutex>
#include <stop_token>

namespace lumetra::runtime {

// The update-state store under the product data directory.
[[nodiscard]] StateStore state_store();

// The activation lock `activation.lock` beside `update.lock`: held by the process that moves
// a staged release to `restarting` until it commits or rolls that release back, so that a
// concurrent start can tell a live activation from one whose process died. Opens the file
// and takes the lock when it is free; none when another holder has it.
[[nodiscard]] Result<std::optional<platform::FileLock>> try_acquire_activation_lock();

// The check lock `check.lock` beside `update.lock`: held by the one update check that runs,
// from its first look at the state to its last (its download included), so that checks never
// run side by side and a start can tell a check's download from one whose process died. Taken
// when free; none when another holder has it.
[[nodiscard]] Result<std::optional<platform::FileLock>> try_acquire_check_lock();

// A selected release, with the activation lock when this start began the activation of a
// staged release (the caller keeps it until the commit or the rollback).
struct SelectedRuntime {
  RuntimeArtifact artifact;
  std::optional<platform::FileLock> activation_lock;
};

// What a start does with a staged release: the service activates it (the activation lock
// taken, the phase moved to restarting); an editor's session of an install without a service
// tries it out (it runs it and leaves the state to the session's end); one beside a service
// leaves it alone and runs the active release.
enum class StagedUse { Activate, TryOut, LeaveAlone };

// Chooses the release for this start in one transaction of the update state (a fresh
// resolution, when one is needed, runs after it, without the lock): an activation in progress
// (restarting or validating) whose activation lock is free was interrupted and is rolled
// back first, while one whose lock is held belongs to a live process and is left as it
// stands; then a staged release matching the channel with a valid cached copy, as `use`
// says (its activation begins, when the activation lock could be taken), else the active release,
// else the last known good one (each matching the channel with a valid cache), else a
// fresh verified resolution. With `skip_local` only the fresh resolution is tried. A stop
// requested on `stop` ends the wait for the lock and the resolution. A wait for the lock
// that lasts past a second is told on `report` with the process that holds it.
[[nodiscard]] Result<SelectedRuntime>
select_runtime_for_start(bool skip_local, const std::stop_token& stop = {},
                         const platform::terminal::Reporter& report = {},
                         StagedUse use = StagedUse::Activate);

// `select_runtime_for_start` without keeping the activation lock; for one-shot commands.
// Chooses the release for this start under the update-state lock: an interrupted activation
// is rolled back first; then a staged release matching the channel with a valid cached copy
// (its activation begins), else the active release, else the last known good one (each
// matching the channel with a valid cache), else a fresh verified resolution. With
// `skip_local` only the fresh resolution is tried.
[[nodiscard]] Result<RuntimeArtifact> select_runtime_artifact(bool skip_local);

// Places the artifact's executable at <data>/runtime/<version>/ under the version's lock and
// records it in the update state; the path of the executable. What killed downloads and
// placements of the version left is removed first. A placed file is reused as it is when its
// sidecar equals both its own digest and the release's signed digest, without the cache or
// the network; only a missing or damaged one is placed again from the cache (downloaded
// first when the cache has no valid copy). `force` downloads and places again regardless.
// The cache's notices go to `report`. A stop requested on `stop` ends the waits for the
// locks and the download.
[[nodiscard]] Result<std::filesystem::path>
prepare_extracted_runtime(const RuntimeArtifact& artifact, bool force,
                          const platform::terminal::Reporter& report,
                          const std::stop_token& stop = {});

// Records a placed release as the active one when the update state does not know it yet
// (a release it keeps as active, previous or last known good leaves it as it is). The update
// lock is taken only when the state must change, so a restart of the active
// release never waits for it. Refuses, under the lock, a release whose sequence is below the
// highest trusted one (another process may have adopted a newer release since this one was
// resolved), unless downgrades are allowed. A stop requested on `stop` ends the lock's wait.
[[nodiscard]] Status persist_bootstrap(const RuntimeArtifact& artifact,
                                       const std::stop_token& stop = {});

// Resolves the newest release afresh, downloads it again and rewrites the placed executable;
// the path of the placed executable. What `install-base` runs.
[[nodiscard]] Result<std::filesystem::path> ensure_base(const platform::terminal::Reporter& report);

// Keeps or downloads a verified cached copy of a release while the caller holds the
// update-state lock: the version's placement lock is only tried (taking it with waiting
// would invert the lock order), and a version that another process is placing now fails
// with a transient error. The leftovers of killed downloads of the version are removed
// first. A stop requested on `stop` cancels the download.
[[nodiscard]] Status cache_release_without_waiting(const RuntimeArtifact& artifact,
                                                   const platform::terminal::Reporter& report,
                                                   const std::stop_token& stop);

// The artifact a serve process runs, shared between its supervisor and its update worker,
// and the activation lock of the staged release that the next start activates, when this
// process began that activation. Both are read and replaced only under `mutex`, which is
// never held across a call that blocks.
struct SharedArtifact {
  std::mutex mutex;
  RuntimeArtifact artifact;
  std::optional<platform::FileLock> activation_lock;
};

// A copy of the shared artifact; the mutex is held only while copying.
[[nodiscard]] RuntimeArtifact locked_artifact(SharedArtifact& shared);

} // namespace lumetra::runtime
