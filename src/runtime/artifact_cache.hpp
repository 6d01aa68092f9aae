#pragma once
// The verified artifact cache: one file per version under <data>/base/<version>/.
//
// A download streams into a temporary file unique to this process while it is hashed; only
// bytes whose size and SHA-256 match the signed release reach the cache path, by one atomic
// rename. Every use of a cached copy verifies it again.
//
// Callers hold the version's placement lock (`runtime-<version>.lock`) around every download,
// so that the leftovers of a download that was killed can be removed before the next one.
//
// The cache's notices for people go to `report.err`, a line each: the announcement of a
// download, and the replacement of a cached copy that failed verification.

#include "common/error.hpp"
#include "platform/reporter.hpp"
#include "runtime/runtime_artifact.hpp"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

namespace lumetra::runtime {

// What a check of artifact bytes compares: the signed size and SHA-256.
struct ExpectedBytes {
  std::uint64_t size = 0;
  std::string_view sha256;
};

// Integrity errors (classified) for a file whose size or digest differs; the size is checked
// first, so a short file is reported by size without hashing. The file is hashed in chunks.
[[nodiscard]] Status verify_artifact_file(const std::filesystem::path& path,
                                          ExpectedBytes expected);

// Downloads the artifact into `cache_path`, verifying it on the way. A stop requested on
// `stop` cancels the transfer (a transient error); the cache path is left as it was.
[[nodiscard]] Status download_artifact_to_cache(const std::filesystem::path& cache_path,
                                                const RuntimeArtifact& artifact,
                                                const platform::terminal::Reporter& report,
                                                const std::stop_token& stop = {});

// Makes sure the cache holds verified bytes of the artifact's version: keeps a valid copy,
// downloads a missing one, replaces an invalid one (with a notice), and with `force`
// downloads whatever is there.
[[nodiscard]] Status ensure_artifact_cached(const RuntimeArtifact& artifact, bool force,
                                            const platform::terminal::Reporter& report,
                                            const std::stop_token& stop = {});

// True when the cached copy of the version verifies. Never fails.
[[nodiscard]] bool cached_artifact_is_valid(const RuntimeArtifact& artifact);
[[nodiscard]] bool cached_artifact_is_valid(const RuntimeRecord& record);

} // namespace lumetra::runtime
