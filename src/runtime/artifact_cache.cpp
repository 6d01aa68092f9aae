#include "runtime/artifact_cache.hpp"

#include "common/product.hpp"
#include "net/http_client.hpp"
#include "platform/fs.hpp"
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/sha256.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

Error size_mismatch(std::uint64_t expected, std::string_view got) {
  return classify(Error(fmt::format("downloaded runtime size mismatch: expected {}, got {}",
                                    expected, got)),
                  FailureClass::Integrity);
}

Status check_digest(std::string_view actual, ExpectedBytes expected) {
  if (actual != expected.sha256) {
    return fail(classify(Error("downloaded runtime sha256 mismatch"), FailureClass::Integrity));
  }
  return {};
}

// Streams the artifact's body into `file` while hashing it; the digest of what arrived.
Result<std::string> fetch_into(platform::File& file, const RuntimeArtifact& artifact) {
  crypto::Sha256 hasher;
  std::uint64_t received = 0;
  bool write_failed = false;
  const net::HttpRequest request{.url = artifact.url,
                                 .max_body_bytes = artifact.size,
                                 .connect_timeout = download_limits().connect_timeout,
                                 .stall_time = download_limits().stall_time,
                                 .same_origin_redirects_only = true};
  auto status = net::http_get_to(request, [&](std::string_view chunk) -> Status {
    received += chunk.size();
    hasher.update(chunk);
    if (auto wrote = file.write_all(chunk); !wrote) {
      write_failed = true;
      return fail(std::move(wrote.error()).context("failed to write the downloaded runtime"));
    }
    return {};
  });
  // An error status wins over what its body did: an error page larger than the artifact is
  // that status, not a size mismatch.
  const auto* answered = status ? nullptr : status.error().find<net::BodyReadFailed>();
  const int code = status ? *status : (answered != nullptr ? answered->status : 0);
  if (code >= 400 && code <= 599) {
    return fail(fmt::format("download returned non-success status for {}", artifact.url));
  }
  if (!status && write_failed) {
    return fail(std::move(status.error()));
  }
  if (!status) {
    if (const auto* too_large = status.error().find<net::BodyTooLarge>()) {
      return fail(size_mismatch(artifact.size, fmt::format("more than {}", too_large->limit)));
    }
    return fail(std::move(status.error())
                    .context(answered != nullptr ? std::string("failed to read runtime response")
                                                 : fmt::format("request failed for {}", artifact.url)));
  }
  if (received != artifact.size) {
    return fail(size_mismatch(artifact.size, std::to_string(received)));
  }
  return hasher.finish_hex();
}

} // namespace

Status verify_artifact_bytes(std::string_view bytes, ExpectedBytes expected) {
  if (bytes.size() != expected.size) {
    return fail(size_mismatch(expected.size, std::to_string(bytes.size())));
  }
  return check_digest(crypto::sha256_hex(bytes), expected);
}

Status verify_artifact_file(const std::filesystem::path& path, ExpectedBytes expected) {
  platform::File file = LUMETRA_TRY(platform::File::open(path, platform::OpenMode::Read));
  const std::uint64_t size = LUMETRA_TRY(file.size());
  if (size != expected.size) {
    return fail(size_mismatch(expected.size, std::to_string(size)));
  }
  return check_digest(LUMETRA_TRY(crypto::sha256_file_hex(file)), expected);
}

Status download_artifact_to_cache(const std::filesystem::path& cache_path,
                                  const RuntimeArtifact& artifact) {
  if (auto made = platform::create_directories(cache_path.parent_path()); !made) {
    return fail(std::move(made.error())
                    .context(fmt::format("failed to create {} data directory", product::k_display_name)));
  }
  fmt::print(stderr, "Downloading {} runtime {}...\n", product::k_display_name, artifact.version);
  std::fflush(stderr);
  const auto temp = platform::unique_temp_sibling(cache_path, "download");
  auto result = [&]() -> Status {
    auto file = platform::File::open(temp, platform::OpenMode::WriteTruncate);
    if (!file) {
      return fail(std::move(file.error()).context("failed to create the temporary runtime file"));
    }
    const std::string digest = LUMETRA_TRY(fetch_into(*file, artifact));
    LUMETRA_TRY(check_digest(digest, expected_bytes(artifact)));
    (void)file->sync(); // the cache is verified again on every use
    if (auto moved = platform::replace_file(temp, cache_path); !moved) {
      return fail(std::move(moved.error()).context("failed to install the runtime into the cache"));
    }
    return {};
  }();
  if (!result) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return result;
}

Status ensure_artifact_cached(const RuntimeArtifact& artifact, bool force) {
  const auto path = cached_artifact_path(artifact.version);
  std::error_code ec;
  if (force || !std::filesystem::exists(path, ec)) {
    return download_artifact_to_cache(path, artifact);
  }
  auto valid = verify_artifact_file(path, expected_bytes(artifact));
  if (valid) {
    return {};
  }
  Error problem = std::move(valid.error());
  if (problem.find<Classified>() == nullptr) {
    problem.context("failed to read the cached runtime");
  }
  fmt::print(stderr, "Cached {} runtime {} failed verification ({}); downloading a clean copy.\n",
             product::k_display_name, artifact.version, problem.display());
  std::fflush(stderr);
  return download_artifact_to_cache(path, artifact);
}

bool cached_artifact_is_valid(const RuntimeArtifact& artifact) {
  return verify_artifact_file(cached_artifact_path(artifact.version), expected_bytes(artifact))
      .has_value();
}

bool cached_artifact_is_valid(const RuntimeRecord& record) {
  return verify_artifact_file(cached_artifact_path(record.version), {record.size, record.sha256})
      .has_value();
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

} // namespace lumetra::launcher
