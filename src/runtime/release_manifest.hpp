#pragma once
// Whether a downloaded release manifest may be trusted, and which artifact of it to fetch.
//
// Pure: the functions take the manifest bytes exactly as downloaded, the decoded signature
// bytes and the trust input, do no input or output and keep no state. The signature is
// checked against the pinned key before a single byte of the manifest is interpreted.
// Every failure is a plain message (some with the cause below them in the chain), except a
// launcher that is too old, which is the typed `LauncherTooOld` (find it with
// `error.find<release_manifest::LauncherTooOld>()`).

#include "common/error.hpp"
#include "net/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumetra::runtime::release_manifest {

// One downloadable file.
struct ArtifactDescriptor {
  std::string version;
  std::string url;
  std::string path; // carried along, never checked or used
  std::string sha256;
  std::uint64_t size = 0;
};

// The artifacts of one platform.
struct PlatformArtifacts {
  ArtifactDescriptor base;
  std::optional<ArtifactDescriptor> base_wuz; // preferred over `base` when present
  ArtifactDescriptor launcher;
  std::string base_version;
  std::string minimum_launcher_version; // empty: the manifest's top-level value applies
};

// The signed manifest `manifest.json`.
struct ReleaseManifest {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string latest;
  std::string product_release;
  std::uint64_t sequence = 0;
  std::string key_id;
  std::optional<std::string> public_key;
  std::string minimum_launcher_version;
  bool restart_safe = false;
  std::uint64_t database_schema_before = 0;
  std::uint64_t database_schema_after = 0;
  bool database_rollback_safe = false;
  std::unordered_map<std::string, PlatformArtifacts> artifacts; // by platform key
};

// What the verifier trusts; the caller fills it for one call.
struct ManifestTrust {
  std::string product_id;
  std::string platform_key;
  std::string launcher_version; // semantic version text of the running launcher
  std::string base_url;         // artifact URLs must share its origin
  std::string trusted_key_id;
  std::string pinned_public_key; // standard padded Base64 of the 32-byte Ed25519 key
  std::uint64_t trusted_sequence = 0;
  bool allow_downgrade = false; // accept a sequence below `trusted_sequence`
  bool allow_insecure = false;  // accept artifact URLs that are not https
};

// The runtime release a verified manifest offers for this platform.
struct ValidatedRelease {
  std::string version;         // `product_release` as written
  ArtifactDescriptor artifact; // `base_wuz`, else `base`
  std::uint64_t sequence = 0;
  std::uint64_t database_schema_before = 0;
  std::uint64_t database_schema_after = 0;
  bool restart_safe = false;
  bool database_rollback_safe = false;
};

// The launcher a verified manifest offers for this platform.
struct ValidatedLauncherArtifact {
  std::string version; // `product_release`
  ArtifactDescriptor artifact;
  std::uint64_t sequence = 0;
};

// The running launcher is below the version the release requires. Both versions in the
// semantic-version parser's normalised form.
struct LauncherTooOld {
  std::string current;
  std::string minimum;

  // "launcher 4.7.0 is below required launcher version 4.8.0"
  [[nodiscard]] std::string display() const;
  // LauncherTooOld { current: "4.7.0", minimum: "4.8.0" }
  [[nodiscard]] std::string debug() const;
};

// Checks the signature and the manifest as a whole, and returns the manifest.
[[nodiscard]] Result<ReleaseManifest> verify_and_parse_manifest(std::string_view manifest,
                                                                std::string_view signature,
                                                                const ManifestTrust& trust);

// The signature part of `verify_and_parse_manifest`: the pinned key's form and the Ed25519
// signature of `manifest` (64 bytes in `signature`).
[[nodiscard]] Status verify_signature(std::string_view manifest, std::string_view signature,
                                      std::string_view pinned_public_key);

// The runtime path: the whole-manifest check, then the platform entry, the launcher version
// the release requires, version consistency, the artifact's origin and versioned location,
// and the form of its SHA-256. Fails with `LauncherTooOld` when the launcher is too old.
[[nodiscard]] Result<ValidatedRelease> verify_signed_manifest(std::string_view manifest,
                                                              std::string_view signature,
                                                              const ManifestTrust& trust);

// The launcher path: the whole-manifest check, then the platform entry, the origin of its
// `launcher` artifact and the form of its SHA-256.
[[nodiscard]] Result<ValidatedLauncherArtifact>
verify_launcher_artifact(std::string_view manifest, std::string_view signature,
                         const ManifestTrust& trust);

// The parsed `artifact_url` when it has the origin of `base_url` (scheme, host, port with
// the scheme's default) and no user, password, query or fragment; https unless
// `allow_insecure`. The base URL's path is not compared.
[[nodiscard]] Result<net::Url> validate_same_origin(std::string_view artifact_url,
                                                    std::string_view base_url, bool allow_insecure);

} // namespace lumetra::runtime::release_manifest
