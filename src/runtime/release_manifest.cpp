/*
 * Decides whether downloaded manifest bytes are acceptable and picks the artifact to offer from
 * them. Both entry points, `verify_signed_manifest` for the runtime and `verify_launcher_artifact`
 * for the launcher, begin with `verify_and_parse_manifest`, which deals with the document as a
 * whole. After that they look up the platform's entry and check the artifact's origin and digest
 * form. The first failed check ends the call with its error, so the order of the checks settles
 * which error a caller sees.
 */
#include "runtime/release_manifest.hpp"

#include "common/base64.hpp"
#include "common/display_text.hpp"
#include "common/semver.hpp"
#include "common/strings.hpp"
#include "net/ed25519.hpp"
#include "runtime/release_manifest_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumetra::runtime::release_manifest {
namespace {

// The entry of this platform in the manifest's artifacts.
Result<const PlatformArtifacts*> find_platform(const ReleaseManifest& manifest,
                                               std::string_view platform_key) {
  // The result points into `manifest.artifacts`, so the manifest must outlive it.
  const auto entry = manifest.artifacts.find(std::string(platform_key));
  if (entry == manifest.artifacts.end()) {
    return fail(fmt::format("release manifest has no artifact for platform {}", platform_key));
  }
  return &entry->second;
}

// Checks the form alone: 64 hex digits in either case. Empty text makes `all_of` true, and the
// length test then refuses it.
Status check_sha256_form(std::string_view sha256) {
  const bool hex = std::all_of(sha256.begin(), sha256.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (sha256.size() != 64 || !hex) {
    return fail("artifact SHA-256 is malformed");
  }
  return {};
}

Status check_launcher_version(std::string_view launcher_version, std::string_view required) {
  const semver::Version current = LUMETRA_TRY(with_context(
      semver::parse(launcher_version), "launcher version is not valid semantic version"));
  const semver::Version minimum = LUMETRA_TRY(with_context(
      semver::parse(required), "minimum launcher version is not valid semantic version"));
  if (current < minimum) {
    LauncherTooOld too_old{current.to_string(), minimum.to_string()};
    // The display text is made before `too_old` is moved into the error; as arguments of one call,
    // the two could run in either order.
    std::string display = too_old.display();
    return fail(Error::typed(std::move(too_old), std::move(display)));
  }
  return {};
}

Status check_versions(const ReleaseManifest& manifest, const PlatformArtifacts& entry,
                      const ArtifactDescriptor& chosen) {
  // These are compared as text with `product_release`. `base.version` is checked even when
  // `base_wuz` is chosen, so both descriptors must then name the release.
  const std::string& release = manifest.product_release;
  const bool consistent = entry.base.version == release && chosen.version == release &&
                          entry.base_version == release && manifest.latest == release;
  if (!consistent) {
    return fail("release manifest runtime component versions are inconsistent");
  }
  return {};
}

} // namespace

std::string LauncherTooOld::display() const {
  return fmt::format("launcher {} is below required launcher version {}", current, minimum);
}

std::string LauncherTooOld::debug() const {
  return fmt::format("LauncherTooOld {{ current: \"{}\", minimum: \"{}\" }}", current, minimum);
}

Status verify_signature(std::string_view manifest, std::string_view signature,
                        std::string_view pinned_public_key) {
  // The key's own form is checked before the signature, so a bad pinned key is reported as such
  // and not as a failed signature. White space around its Base64 is dropped; the signature arrives
  // already decoded.
  const std::string key =
      LUMETRA_TRY(with_context(base64::decode(strings::trim(pinned_public_key)),
                               "pinned manifest public key is not valid base64"));
  if (key.size() != net::crypto::k_ed25519_public_key_size) {
    return fail("pinned manifest public key is not 32 bytes");
  }
  if (!net::crypto::is_valid_ed25519_public_key(key)) {
    return fail("pinned manifest public key is invalid");
  }
  if (signature.size() != net::crypto::k_ed25519_signature_size) {
    return fail("manifest signature is not 64 bytes");
  }
  if (!net::crypto::verify_ed25519(key, manifest, signature)) {
    return fail("manifest signature verification failed");
  }
  return {};
}

Result<ReleaseManifest> verify_and_parse_manifest(std::string_view manifest,
                                                  std::string_view signature,
                                                  const ManifestTrust& trust) {
  // Nothing below may move above this line: until the signature verifies, the bytes could come
  // from anyone.
  LUMETRA_TRY(verify_signature(manifest, signature, trust.pinned_public_key));
  ReleaseManifest parsed = LUMETRA_TRY(
      with_context(read_release_manifest(manifest), "release manifest is not valid JSON"));
  if (parsed.schema_version != 2) {
    return fail(
        fmt::format("unsupported release manifest schema {}; expected 2", parsed.schema_version));
  }
  if (parsed.product != trust.product_id) {
    return fail("release manifest product does not match this launcher");
  }
  if (parsed.key_id != trust.trusted_key_id) {
    return fail("release manifest signing key ID is not trusted");
  }
  // The key in the manifest is optional and takes no part in verifying. When present, it must
  // equal the pinned Base64 text character for character.
  if (parsed.public_key && *parsed.public_key != trust.pinned_public_key) {
    return fail("release manifest self-declared key does not match the pinned key");
  }
  // An equal sequence passes, so the same manifest can be read again: with 7 trusted, 7 and 8
  // pass, and 6 is refused unless a downgrade is allowed.
  if (!trust.allow_downgrade && parsed.sequence < trust.trusted_sequence) {
    return fail(fmt::format("release manifest sequence {} is older than trusted sequence {}",
                            parsed.sequence, trust.trusted_sequence));
  }
  return parsed;
}

Result<ValidatedRelease> verify_signed_manifest(std::string_view manifest,
                                                std::string_view signature,
                                                const ManifestTrust& trust) {
  // `entry`, `chosen` and `required` below refer into `parsed`, which therefore has to live until
  // the result has been copied out.
  const ReleaseManifest parsed = LUMETRA_TRY(verify_and_parse_manifest(manifest, signature, trust));
  const PlatformArtifacts& entry = *LUMETRA_TRY(find_platform(parsed, trust.platform_key));
  const ArtifactDescriptor& chosen = entry.base_wuz ? *entry.base_wuz : entry.base;
  const std::string_view component = entry.base_wuz ? "base-wuz" : "base";
  const std::string& required = entry.minimum_launcher_version.empty()
                                    ? parsed.minimum_launcher_version
                                    : entry.minimum_launcher_version;
  LUMETRA_TRY(check_launcher_version(trust.launcher_version, required));
  LUMETRA_TRY(check_versions(parsed, entry, chosen));
  const net::Url url =
      LUMETRA_TRY(validate_same_origin(chosen.url, trust.base_url, trust.allow_insecure));
  // Only a URL that names the release can be cached by version without being replaced later.
  const std::string segment = fmt::format("/{}/{}/", component, parsed.product_release);
  // For release 4.8.0 the path must contain `/base/4.8.0/`, or `/base-wuz/4.8.0/` when that
  // artifact was chosen. The closing slash keeps `/base/4.8.0-rc1/` from matching.
  if (url.path.find(segment) == std::string::npos) {
    return fail(
        fmt::format("runtime artifact URL is not an immutable, versioned artifact: its path "
                    "does not contain {}",
                    escaped_for_display(segment)));
  }
  LUMETRA_TRY(check_sha256_form(chosen.sha256));
  return ValidatedRelease{parsed.product_release,
                          chosen,
                          parsed.sequence,
                          parsed.database_schema_before,
                          parsed.database_schema_after,
                          parsed.restart_safe,
                          parsed.database_rollback_safe};
}

Result<ValidatedLauncherArtifact> verify_launcher_artifact(std::string_view manifest,
                                                           std::string_view signature,
                                                           const ManifestTrust& trust) {
  // The launcher's version is compared with no minimum on this path, so a launcher too old for the
  // runtime can still be offered its replacement.
  const ReleaseManifest parsed = LUMETRA_TRY(verify_and_parse_manifest(manifest, signature, trust));
  const PlatformArtifacts& entry = *LUMETRA_TRY(find_platform(parsed, trust.platform_key));
  LUMETRA_TRY(validate_same_origin(entry.launcher.url, trust.base_url, trust.allow_insecure));
  LUMETRA_TRY(check_sha256_form(entry.launcher.sha256));
  return ValidatedLauncherArtifact{parsed.product_release, entry.launcher, parsed.sequence};
}

Result<net::Url> validate_same_origin(std::string_view artifact_url, std::string_view base_url,
                                      bool allow_insecure) {
  const net::Url base = LUMETRA_TRY(
      with_context(net::parse_url(base_url), "compiled distribution base URL is invalid"));
  net::Url artifact =
      LUMETRA_TRY(with_context(net::parse_url(artifact_url), "artifact URL is invalid"));
  if (!allow_insecure && artifact.scheme != "https") {
    return fail("artifact URL must use HTTPS");
  }
  // Compared as parsed fields, not as a text prefix, which would take host `a.bc` for `a.b`. With
  // `allow_insecure` the scheme must still equal the base's.
  const bool same_origin =
      artifact.scheme == base.scheme && artifact.host == base.host && artifact.port == base.port;
  const bool bare = artifact.user.empty() && artifact.password.empty() && !artifact.has_query &&
                    !artifact.has_fragment;
  if (!same_origin || !bare) {
    return fail("artifact URL is outside the trusted distribution origin");
  }
  return artifact;
}

} // namespace lumetra::runtime::release_manifest
