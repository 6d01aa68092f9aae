#pragma once
// Which runtime release a start runs, and where its executable is placed.
//
// Lock order: a holder of a per-version placement lock may take the update-state lock
// (recording the placed release), never the reverse.

#include "common/error.hpp"
#include "runtime/artifact_cache.hpp"
#include "runtime/runtime_artifact.hpp"
#include "runtime/state_store.hpp"
#include "runtime/update_state.hpp"

#include <filesystem>

namespace lumetra::runtime {

// The update-state store under the product data directory.
[[nodiscard]] StateStore state_store();

// Chooses the release for this start under the update-state lock: an interrupted activation
// is rolled back first; then a staged release matching the channel with a valid cached copy
// (its activation begins), else the active release, else the last known good one (each
// matching the channel with a valid cache), else a fresh verified resolution. With
// `skip_local` only the fresh resolution is tried. Publishes the chosen version.
[[nodiscard]] Result<RuntimeArtifact> select_runtime_artifact(bool skip_local);

// Places the artifact's executable at <data>/runtime/<version>/ under the version's lock and
// records it in the update state; the path of the executable. What killed downloads and
// placements of the version left is removed first. A placed file is reused when its sidecar
// equals both its own digest and the release's signed digest; `force` downloads and places
// again regardless. The cache's notices go to `report`.
[[nodiscard]] Result<std::filesystem::path>
prepare_extracted_runtime(const RuntimeArtifact& artifact, bool force, const CacheReporter& report);

// Records a placed release as the active one when the update state does not know it yet.
// Refuses, under the update lock, a release whose sequence is below the highest trusted one
// (another process may have adopted a newer release since this one was resolved), unless
// downgrades are allowed.
[[nodiscard]] Status persist_bootstrap(const RuntimeArtifact& artifact);

// Resolves the newest release afresh, downloads it again and rewrites the placed executable;
// the path of the placed executable. What `install-base` runs.
[[nodiscard]] Result<std::filesystem::path> ensure_base(const CacheReporter& report);

} // namespace lumetra::runtime
