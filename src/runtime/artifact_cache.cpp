#include "runtime/artifact_cache.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "net/http_client.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/sha256.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

Error size_mismatch(std::uint64_t expected, std::string_view got) {
  return classify(
      Error(fmt::format("downloaded runtime size mismatch: expected {}, got {}", expected, got)),
      FailureClass::Integrity);
}

Status check_digest(std::string_view actual, ExpectedBytes expected) {
  if (actual != expected.sha256) {
    return fail(classify(Error("downloaded runtime sha256 mismatch"), FailureClass::Integrity));
  }
  return {};
}

ExpectedBytes expected_bytes(const RuntimeArtifact& artifact) {
  return {artifact.size, artifact.sha256};
}

// A transfer that did not bring the artifact's bytes as they are: a passing fault of the
// transport, retried by the next check, never held against the release.
Error transport_failure(std::string message) {
  return classify(Error(std::move(message)), FailureClass::Transient);
}

// Why a finished answer is not the artifact's body as it is: another status than 200 (a 206
// to a plain GET is part of something), or an encoding that was never asked for. None when
// it is.
std::optional<Error> not_the_plain_body(int status, const std::vector<net::HttpHeader>& headers,
                                        const std::string& url) {
  if (status != 200) {
    return transport_failure(
        fmt::format("download answered {} instead of 200 for {}", status, url));
  }
  for (const net::HttpHeader& header : headers) {
    if (strings::iequals_ascii(header.name, "Content-Encoding") &&
        !strings::iequals_ascii(header.value, "identity")) {
      return transport_failure(fmt::format("download came with Content-Encoding {} for {}",
                                           escaped_for_display(header.value), url));
    }
  }
  return std::nullopt;
}

// Whether the answer declared the length of its body.
bool declares_length(const std::vector<net::HttpHeader>& headers) {
  return std::ranges::any_of(headers, [](const net::HttpHeader& header) {
    return strings::iequals_ascii(header.name, "Content-Length");
  });
}

// Streams the artifact's body into `file` while hashing it; the digest of what arrived. Only
// bytes that arrived whole, as a 200 in the identity encoding, can fail as integrity (their
// size or digest is not the signed one); a transfer that did not deliver its whole body is a
// transport failure.
Result<std::string> fetch_into(platform::TempFile& file, const RuntimeArtifact& artifact,
                               const std::stop_token& stop) {
  crypto::Sha256 hasher;
  std::uint64_t received = 0;
  bool write_failed = false;
  const net::HttpRequest request{.url = artifact.url,
                                 .max_body_bytes = artifact.size,
                                 .connect_timeout = download_limits().connect_timeout,
                                 .stall_time = download_limits().stall_time,
                                 .same_origin_redirects_only = true,
                                 .stop = stop};
  std::vector<net::HttpHeader> headers;
  auto status = net::http_get_to(
      request,
      [&](std::string_view chunk) -> Status {
        received += chunk.size();
        hasher.update(chunk);
        if (auto wrote = file.write(chunk); !wrote) {
          write_failed = true;
          return fail(std::move(wrote.error()).context("failed to write the downloaded runtime"));
        }
        return {};
      },
      &headers);
  switch (net::outcome_of(status)) {
  case net::GetOutcome::ErrorStatus:
    return fail(fmt::format("download returned non-success status for {}", artifact.url));
  case net::GetOutcome::Success:
    break;
  case net::GetOutcome::BodyFailed:
  case net::GetOutcome::NotAnswered:
    if (write_failed) {
      return fail(std::move(status.error()));
    }
    if (const auto* too_large = status.error().find<net::BodyTooLarge>()) {
      // More than the signed size was on its way: not the release's bytes as they arrived.
      return fail(transport_failure(fmt::format(
          "download for {} passed the signed size of {} bytes ({})", artifact.url, artifact.size,
          too_large->declared
              ? fmt::format("{} declared", *too_large->declared)
              : fmt::format("{} bytes before reading stopped", too_large->received))));
    }
    return fail(std::move(status.error())
                    .context(net::outcome_of(status) == net::GetOutcome::BodyFailed
                                 ? std::string("failed to read runtime response")
                                 : fmt::format("request failed for {}", artifact.url)));
  }
  if (auto spoiled = not_the_plain_body(*status, headers, artifact.url)) {
    return fail(std::move(*spoiled));
  }
  if (received != artifact.size) {
    if (!declares_length(headers)) {
      // A body that its close ended may have been cut short anywhere.
      return fail(transport_failure(fmt::format("download for {} ended after {} of {} bytes",
                                                artifact.url, received, artifact.size)));
    }
    return fail(size_mismatch(artifact.size, std::to_string(received)));
  }
  return hasher.finish_hex();
}

} // namespace

Status verify_artifact_file(const std::filesystem::path& path, ExpectedBytes expected) {
  platform::File file = LUMETRA_TRY(platform::File::open(path, platform::OpenMode::Read));
  const std::uint64_t size = LUMETRA_TRY(file.size());
  if (size != expected.size) {
    return fail(size_mismatch(expected.size, std::to_string(size)));
  }
  return check_digest(LUMETRA_TRY(crypto::sha256_file_hex(file)), expected);
}

Status download_artifact_to_cache(const std::filesystem::path& cache_path,
                                  const RuntimeArtifact& artifact,
                                  const platform::terminal::Reporter& report,
                                  const std::stop_token& stop) {
  if (auto made = platform::create_directories(cache_path.parent_path()); !made) {
    return fail(
        std::move(made.error())
            .context(fmt::format("failed to create {} data directory", product::k_display_name)));
  }
  report.err(
      fmt::format("Downloading {} runtime {}...\n", product::k_display_name, artifact.version));
  // `<name>.download.<pid>.<n>`; a failure below removes it.
  auto file = platform::TempFile::create(cache_path, "download", platform::TempName::Unique, 0644,
                                         platform::Links::Replaced);
  if (!file) {
    return fail(std::move(file.error()).context("failed to create the temporary runtime file"));
  }
  const std::string digest = LUMETRA_TRY(fetch_into(*file, artifact, stop));
  LUMETRA_TRY(check_digest(digest, expected_bytes(artifact)));
  // A failed flush is ignored: the cache is verified again on every use.
  if (auto moved = file->commit(platform::FlushFailure::Ignored); !moved) {
    return fail(std::move(moved.error()).context("failed to install the runtime into the cache"));
  }
  return {};
}

Status ensure_artifact_cached(const RuntimeArtifact& artifact, bool force,
                              const platform::terminal::Reporter& report,
                              const std::stop_token& stop) {
  const auto path = cached_artifact_path(LUMETRA_TRY(VersionDir::make(artifact.version)));
  if (force) {
    return download_artifact_to_cache(path, artifact, report, stop);
  }
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) {
    // Not "missing": a copy that cannot be examined is not downloaded over blindly.
    return fail(Error::os(ec)
                    .context(fmt::format("cannot examine {}", path.string()))
                    .context("failed to read the cached runtime"));
  }
  if (!present) {
    return download_artifact_to_cache(path, artifact, report, stop);
  }
  auto valid = verify_artifact_file(path, expected_bytes(artifact));
  if (valid) {
    return {};
  }
  Error problem = std::move(valid.error());
  if (problem.find<Classified>() == nullptr) {
    problem.context("failed to read the cached runtime");
  }
  report.err(
      fmt::format("Cached {} runtime {} failed verification ({}); downloading a clean copy.\n",
                  product::k_display_name, artifact.version, problem.display()));
  return download_artifact_to_cache(path, artifact, report, stop);
}

bool cached_artifact_is_valid(const RuntimeArtifact& artifact) {
  return cached_artifact_is_valid(runtime_record(artifact));
}

bool cached_artifact_is_valid(const RuntimeRecord& record) {
  const auto version = VersionDir::make(record.version);
  return version &&
         verify_artifact_file(cached_artifact_path(*version), {record.size, record.sha256})
             .has_value();
}

} // namespace lumetra::runtime
