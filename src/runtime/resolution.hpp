#pragma once
// Turning the signed release manifest into the one runtime artifact this machine may run.

#include "common/error.hpp"
#include "runtime/runtime_artifact.hpp"

#include <cstdint>
#include <string_view>

namespace lumetra::runtime {

// Fetches the manifest and its signature, verifies them against the built-in trust anchor
// with `trusted_sequence` as the lowest acceptable sequence, and checks a pinned version.
// Fetch and decoding failures are transient, verification failures integrity (incompatible
// for a launcher that is too old); a pinned version that differs carries no class.
[[nodiscard]] Result<RuntimeArtifact>
resolve_runtime_artifact_after(std::uint64_t trusted_sequence);

} // namespace lumetra::runtime
