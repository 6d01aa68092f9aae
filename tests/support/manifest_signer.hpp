#pragma once
// Signed release manifests for tests and development, made with this build's key.
//
// A development build generates its manifest signing key pair at configure time
// (cmake/TrustAnchor.cmake); the program pins the public half, and these helpers sign with
// the private half, so what they write verifies in the program under test. A build given
// an explicit public key has no private key: `can_sign()` is false there, and tests that
// sign skip themselves (see LUMETRA_SKIP_UNLESS_CAN_SIGN).
//
// Typical use:
//   ManifestFields manifest_spec = release_spec("1.4.0", "https://127.0.0.1:8443/lumetra-mcp", 7);
//   set_runtime(manifest_spec, runtime_bytes);                  // size and digest of the artifact
//   SignedManifest signed_manifest = sign_manifest(manifest_spec);
//   write_signed_manifest(folder, signed_manifest);    // manifest.json, manifest.sig
// Mutations: change `manifest_spec` (or `to_json(manifest_spec)`) for a manifest that is signed as
// changed; pass `SignHooks` to change the bytes just before or just after they are signed. Failures
// of OpenSSL or of the file system throw std::runtime_error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetra::test {

struct ArtifactSpec {
  std::string version;
  std::string url;
  std::string path;
  std::string sha256 = std::string(64, '0');
  std::uint64_t size = 0;
};

struct PlatformSpec {
  ArtifactSpec base;
  std::optional<ArtifactSpec> base_wuz;
  ArtifactSpec launcher;
  std::string base_version;
  std::string minimum_launcher_version; // empty: the top-level value applies
};

struct ManifestFields {
  std::uint32_t schema_version = 2;
  std::string product = "lumetra-mcp";
  std::string latest;
  std::string product_release;
  std::uint64_t sequence = 1;
  std::string key_id;                    // release_spec: this build's key id
  std::optional<std::string> public_key; // release_spec: this build's public key; none omits it
  std::string minimum_launcher_version = "0.1.0";
  bool restart_safe = true;
  std::uint64_t database_schema_before = 1;
  std::uint64_t database_schema_after = 1;
  bool database_rollback_safe = true;
  std::map<std::string, PlatformSpec> artifacts; // by platform key
};

// A manifest of release `version` that verifies for this platform: its runtime at
// "<base_url>/base/<version>/<runtime file name>", its launcher at
// "<base_url>/launcher/<version>/lumetra-mcp", every version equal to `version`. The
// artifacts' digests and sizes are placeholders until set_runtime / set_launcher.
[[nodiscard]] ManifestFields release_spec(const std::string& version, const std::string& base_url,
                                          std::uint64_t sequence = 1);

// The platform entry of this build's platform key.
[[nodiscard]] PlatformSpec& this_platform(ManifestFields& manifest_spec);

// Sets the size and lower-case SHA-256 of this platform's runtime (`base`, and `base_wuz`
// when there is one) or launcher artifact to those of `content`.
void set_runtime(ManifestFields& manifest_spec, std::string_view content);
void set_launcher(ManifestFields& manifest_spec, std::string_view content);

// The manifest as a JSON document (members in the order of the records above).
[[nodiscard]] nlohmann::ordered_json to_json(const ManifestFields& manifest_spec);
// The manifest text: two-space indentation and a trailing line end.
[[nodiscard]] std::string manifest_text(const ManifestFields& manifest_spec);
[[nodiscard]] std::string manifest_text(const nlohmann::ordered_json& document);

struct SignHooks {
  std::function<void(std::string& bytes)> before_signing; // changes what is signed
  std::function<void(std::string& bytes)> after_signing;  // changes what is published
};

struct SignedManifest {
  std::string manifest;  // the bytes of manifest.json
  std::string signature; // the 64 signature bytes
  // The text of manifest.sig: standard Base64 of `signature` and a line end.
  [[nodiscard]] std::string signature_text() const;
};

[[nodiscard]] SignedManifest sign_manifest(std::string manifest, const SignHooks& hooks = {});
[[nodiscard]] SignedManifest sign_manifest(const ManifestFields& manifest_spec,
                                           const SignHooks& hooks = {});

// Writes `folder`/manifest.json and `folder`/manifest.sig, creating the folder.
void write_signed_manifest(const std::filesystem::path& folder,
                           const SignedManifest& signed_manifest);

// Whether this build has the private key; the path of that PEM file (empty when not).
[[nodiscard]] bool can_sign();
[[nodiscard]] std::filesystem::path signing_key_path();
// The Ed25519 signature of `bytes` with this build's key, or with the PEM private key file
// `key_file`.
[[nodiscard]] std::string sign_bytes(std::string_view bytes);
[[nodiscard]] std::string sign_bytes(std::string_view bytes, const std::filesystem::path& key_file);

} // namespace lumetra::test

// Skips the current test when the build has no private key to sign with.
#define LUMETRA_SKIP_UNLESS_CAN_SIGN()                                                             \
  do {                                                                                             \
    if (!::lumetra::test::can_sign()) {                                                            \
      GTEST_SKIP() << "this build was given an explicit trust key; nothing can sign";              \
    }                                                                                              \
  } while (false)
