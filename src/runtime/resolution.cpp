/*
 * Fetches the signed manifest and turns it into the `RuntimeArtifact` to install.
 * `resolve_runtime_artifact_after` gets the manifest and then its signature through
 * `fetch_signed_manifest`, has `verify_signed_manifest` judge them against the pinned key and the
 * caller's trusted sequence, and compares the release with the requested channel. Failures of
 * fetching and of verifying are classified on the way out, so the caller can tell a passing fault
 * from a bad release. The artifact itself is not downloaded here.
 */
#include "runtime/resolution.hpp"

#include "common/base64.hpp"
#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "net/http_client.hpp"
#include "platform/constants.hpp"
#include "platform/env_lookup.hpp"
#include "runtime/classified.hpp"
#include "runtime/distribution.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/release_manifest.hpp"
#include "runtime/trust_anchor.hpp"

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

// One GET of a small document; `what` names it in the status message.
Result<std::string> fetch_document(const std::string& url, std::uint64_t cap, std::string_view what,
                                   std::string_view read_failure, const std::stop_token& stop) {
  std::string body;
  // The deadline counts for one GET, so with the default of 60 seconds the manifest and its
  // signature may together take about 120.
  auto status =
      net::http_get_to(net::HttpRequest{.url = url,
                                        .max_body_bytes = cap,
                                        .connect_timeout = download_limits().connect_timeout,
                                        .stall_time = download_limits().stall_time,
                                        .deadline = download_limits().document_deadline,
                                        .stop = stop},
                       [&body](std::string_view chunk) -> Status {
                         body.append(chunk);
                         return {};
                       });
  // The outcome picks the message. An error status gets a new error without the cause; a broken
  // body or an unanswered request keeps the cause below the added context.
  switch (net::outcome_of(status)) {
  case net::GetOutcome::Success:
    return body;
  case net::GetOutcome::ErrorStatus:
    return fail(fmt::format("{} returned non-success status for {}", what, url));
  case net::GetOutcome::BodyFailed:
    return fail(std::move(status.error()).context(std::string(read_failure)));
  case net::GetOutcome::NotAnswered:
    break;
  }
  return fail(std::move(status.error()).context(fmt::format("request failed for {}", url)));
}

release_manifest::ManifestTrust runtime_trust(const std::string& base,
                                              std::uint64_t trusted_sequence) {
  // The key and its ID come from `trust_anchor`, not from anything fetched. The two switches are
  // looked up again at each call.
  return release_manifest::ManifestTrust{
      .product_id = std::string(product::k_program_name),
      .platform_key = std::string(platform::manifest_platform_key()),
      .launcher_version = std::string(product::k_version),
      .base_url = base,
      .trusted_key_id = std::string(trust_anchor::k_key_id),
      .pinned_public_key = std::string(trust_anchor::k_public_key),
      .trusted_sequence = trusted_sequence,
      .allow_downgrade = platform::env_switch_on(platform::setting::allow_downgrade),
      .allow_insecure = platform::env_switch_on(platform::setting::allow_insecure_updates),
  };
}

} // namespace

Result<SignedManifest> fetch_signed_manifest(const std::string& manifest_location,
                                             const std::string& signature_location,
                                             const std::stop_token& stop) {
  SignedManifest fetched;
  fetched.manifest =
      LUMETRA_TRY(fetch_document(manifest_location, net::k_manifest_max_bytes, "manifest",
                                 "failed to read manifest response", stop));
  const std::string signature_text =
      LUMETRA_TRY(fetch_document(signature_location, net::k_signature_max_bytes,
                                 "manifest signature", "failed to read manifest signature", stop));
  // The signature document is Base64 text, so a final line break is trimmed first. The manifest is
  // left untouched, since the signature covers its exact bytes.
  auto decoded = base64::decode(strings::trim(signature_text));
  if (!decoded) {
    return fail(std::move(decoded.error()).context("manifest signature is not valid base64"));
  }
  fetched.signature = std::move(*decoded);
  return fetched;
}

Result<RuntimeArtifact> resolve_runtime_artifact_after(std::uint64_t trusted_sequence,
                                                       const std::stop_token& stop) {
  auto fetched = fetch_signed_manifest(manifest_url(), manifest_signature_url(), stop);
  if (!fetched) {
    // A signature that is not valid Base64 counts as transient as well, since it fails inside the
    // fetch.
    return fail(classify(std::move(fetched.error()), FailureClass::Transient));
  }
  const std::string base = base_url();
  auto release = release_manifest::verify_signed_manifest(fetched->manifest, fetched->signature,
                                                          runtime_trust(base, trusted_sequence));
  if (!release) {
    // Looked up before the error is moved into `classify`. A launcher that is too old is
    // `Incompatible`; any other refusal counts as `Integrity`.
    const bool too_old = release.error().find<release_manifest::LauncherTooOld>() != nullptr;
    return fail(classify(std::move(release.error()),
                         too_old ? FailureClass::Incompatible : FailureClass::Integrity));
  }
  const std::string channel = release_channel();
  // A pinned channel must equal the release as text: `1.2.3` accepts release `1.2.3` alone. The
  // test matters when the manifest URL is overridden, because the channel then has no part in
  // choosing the location. This error carries no class and so counts as transient.
  if (channel != k_latest_channel && channel != release->version) {
    return fail(fmt::format("signed manifest runtime {} does not match requested version {}",
                            escaped_for_display(release->version), escaped_for_display(channel)));
  }
  // The schema passed on is the one after the release's change; `database_schema_before` is left
  // behind.
  return RuntimeArtifact{
      .version = release->version,
      .url = release->artifact.url,
      .sha256 = release->artifact.sha256,
      .sequence = release->sequence,
      .size = release->artifact.size,
      .database_schema = release->database_schema_after,
      .restart_safe = release->restart_safe,
      .database_rollback_safe = release->database_rollback_safe,
  };
}

} // namespace lumetra::runtime
