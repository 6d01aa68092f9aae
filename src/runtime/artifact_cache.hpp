#pragma once
// The verified artifact cache: one file per version under <data>/base/<version>/.
//
// A download streams into a temporary file unique to this process while it is hashed; only
// bytes whose size and SHA-256 match the signed release reach the cache path, by one atomic
// rename. Every use of a cached copy verifies it again.

#include "common/error.hpp"
#include "runtime/runtime_artifact.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra::launcher {

// What a check of artifact bytes compares: the signed size and SHA-256.
struct ExpectedBytes {
  std::uint64_t size = 0;
  std::string_view sha256;
};

[[nodiscard]] inline ExpectedBytes expected_bytes(const RuntimeArtifact& artifact) {
  return {artifact.size, artifact.sha256};
}

// Integrity errors (classified) for a size or digest that differs; the size is checked
// first, so a short body is reported by size without hashing.
[[nodiscard]] Status verify_artifact_bytes(std::string_view bytes, ExpectedBytes expected);
// The same check on a file, hashed in chunks.
[[nodiscard]] Status verify_artifact_file(const std::filesystem::path& path, ExpectedBytes expected);

// Downloads the artifact into `cache_path`, verifying it on the way.
[[nodiscard]] Status download_artifact_to_cache(const std::filesystem::path& cache_path,
                                                const RuntimeArtifact& artifact);

// Makes sure the cache holds verified bytes of the artifact's version: keeps a valid copy,
// downloads a missing one, replaces an invalid one (with a notice), and with `force`
// downloads whatever is there.
[[nodiscard]] Status ensure_artifact_cached(const RuntimeArtifact& artifact, bool force);

// True when the cached copy of the version verifies. Never fails.
[[nodiscard]] bool cached_artifact_is_valid(const RuntimeArtifact& artifact);
[[nodiscard]] bool cached_artifact_is_valid(const RuntimeRecord& record);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

} // namespace lumetra::launcher
