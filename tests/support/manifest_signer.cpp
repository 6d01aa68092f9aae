/*
 * Builds release manifests from plain records, turns them into JSON text and signs exactly those
 * bytes with a private key read from a PEM file. A manifest starts in release_spec, gets digests
 * and sizes from set_runtime and set_launcher, and passes through to_json and manifest_text to
 * sign_manifest; write_signed_manifest then stores text and signature side by side. The signature
 * covers bytes, not JSON values, so even a change of whitespace after signing makes it fail to
 * verify.
 */
#include "support/manifest_signer.hpp"

#include "common/base64.hpp"
#include "platform/constants.hpp"
#include "runtime/trust_anchor.hpp"
#include "support/temp_dir.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace lumetra::test {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xAF gives index 10, 'a', then index 15, 'f'. The 32
    // digest bytes become 64 characters.
    text.push_back(k_hex[digest[i] >> 4]);
    text.push_back(k_hex[digest[i] & 0x0F]);
  }
  return text;
}

nlohmann::ordered_json artifact_json(const ArtifactSpec& artifact) {
  return {{"version", artifact.version},
          {"url", artifact.url},
          {"path", artifact.path},
          {"sha256", artifact.sha256},
          {"size", artifact.size}};
}

// base_wuz is left out when unset, while an empty minimum_launcher_version is still written, as an
// empty string.
nlohmann::ordered_json platform_json(const PlatformSpec& platform) {
  nlohmann::ordered_json entry;
  entry["base"] = artifact_json(platform.base);
  if (platform.base_wuz) {
    entry["base_wuz"] = artifact_json(*platform.base_wuz);
  }
  entry["launcher"] = artifact_json(platform.launcher);
  entry["base_version"] = platform.base_version;
  entry["minimum_launcher_version"] = platform.minimum_launcher_version;
  return entry;
}

void set_content(ArtifactSpec& artifact, std::string_view content) {
  artifact.sha256 = sha256_hex(content);
  artifact.size = content.size();
}

} // namespace

// base_url must not end in a slash, since one is added here: version 1.4.0 gives
// "<base_url>/launcher/1.4.0/lumetra-mcp" as the launcher's URL and the same without the base as
// its path. Only this build's platform gets an entry, and base_wuz stays unset.
ManifestFields release_spec(const std::string& version, const std::string& base_url,
                            std::uint64_t sequence) {
  ManifestFields manifest_spec;
  manifest_spec.latest = version;
  manifest_spec.product_release = version;
  manifest_spec.sequence = sequence;
  manifest_spec.key_id = std::string(runtime::trust_anchor::k_key_id);
  manifest_spec.public_key = std::string(runtime::trust_anchor::k_public_key);
  const std::string runtime_name(platform::runtime_file_name());
  PlatformSpec platform;
  // Only version, url and path are given; sha256 and size keep their defaults until set_runtime
  // fills them.
  platform.base = {version, base_url + "/base/" + version + "/" + runtime_name,
                   "base/" + version + "/" + runtime_name};
  platform.launcher = {version, base_url + "/launcher/" + version + "/lumetra-mcp",
                       "launcher/" + version + "/lumetra-mcp"};
  platform.base_version = version;
  manifest_spec.artifacts[std::string(platform::manifest_platform_key())] = platform;
  return manifest_spec;
}

// A missing entry is inserted empty rather than reported, so calling this on a hand-made manifest
// may add a platform to it.
PlatformSpec& this_platform(ManifestFields& manifest_spec) {
  return manifest_spec.artifacts[std::string(platform::manifest_platform_key())];
}

void set_runtime(ManifestFields& manifest_spec, std::string_view content) {
  PlatformSpec& platform = this_platform(manifest_spec);
  set_content(platform.base, content);
  // A base_wuz added after this call keeps its old digest and size, so add it first.
  if (platform.base_wuz) {
    set_content(*platform.base_wuz, content);
  }
}

void set_launcher(ManifestFields& manifest_spec, std::string_view content) {
  set_content(this_platform(manifest_spec).launcher, content);
}

nlohmann::ordered_json to_json(const ManifestFields& manifest_spec) {
  nlohmann::ordered_json document;
  document["schema_version"] = manifest_spec.schema_version;
  document["product"] = manifest_spec.product;
  document["latest"] = manifest_spec.latest;
  document["product_release"] = manifest_spec.product_release;
  document["sequence"] = manifest_spec.sequence;
  document["key_id"] = manifest_spec.key_id;
  // Without a key the member is absent, not null.
  if (manifest_spec.public_key) {
    document["public_key"] = *manifest_spec.public_key;
  }
  document["minimum_launcher_version"] = manifest_spec.minimum_launcher_version;
  document["restart_safe"] = manifest_spec.restart_safe;
  document["database_schema_before"] = manifest_spec.database_schema_before;
  document["database_schema_after"] = manifest_spec.database_schema_after;
  document["database_rollback_safe"] = manifest_spec.database_rollback_safe;
  // Set before the loop so that a manifest with no platforms still has an empty object here.
  document["artifacts"] = nlohmann::ordered_json::object();
  for (const auto& [key, platform] : manifest_spec.artifacts) {
    document["artifacts"][key] = platform_json(platform);
  }
  return document;
}

// The final line end is part of the signed bytes, so it must reach the published file unchanged.
std::string manifest_text(const nlohmann::ordered_json& document) {
  return document.dump(2) + "\n";
}

std::string manifest_text(const ManifestFields& manifest_spec) {
  return manifest_text(to_json(manifest_spec));
}

std::string SignedManifest::signature_text() const {
  return base64::encode(signature) + "\n";
}

SignedManifest sign_manifest(std::string manifest, const SignHooks& hooks) {
  if (hooks.before_signing) {
    hooks.before_signing(manifest);
  }
  // The text and its signature are fixed together here. The later hook changes only the text, so
  // any edit it makes leaves a signature that belongs to the earlier bytes.
  SignedManifest result{manifest, sign_bytes(manifest)};
  if (hooks.after_signing) {
    hooks.after_signing(result.manifest);
  }
  return result;
}

SignedManifest sign_manifest(const ManifestFields& manifest_spec, const SignHooks& hooks) {
  return sign_manifest(manifest_text(manifest_spec), hooks);
}

void write_signed_manifest(const std::filesystem::path& folder,
                           const SignedManifest& signed_manifest) {
  // Each file is replaced whole, so that a host serving the folder never sends half of one.
  replace_whole(folder / "manifest.json", signed_manifest.manifest);
  replace_whole(folder / "manifest.sig", signed_manifest.signature_text());
}

// Looks only at the configured path, not at the file: a key file that is missing or unreadable
// shows up as an exception from sign_bytes.
bool can_sign() {
  return !signing_key_path().empty();
}

// The path is a macro, fixed when this file is compiled.
std::filesystem::path signing_key_path() {
  return LUMETRA_TEST_SIGNING_KEY;
}

std::string sign_bytes(std::string_view bytes) {
  if (!can_sign()) {
    throw std::runtime_error("this build has no manifest signing key");
  }
  return sign_bytes(bytes, signing_key_path());
}

std::string sign_bytes(std::string_view bytes, const std::filesystem::path& key_file) {
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(key_file.c_str(), "rb"));
  if (!file) {
    throw std::runtime_error("cannot open the signing key " + key_file.string());
  }
  // With no password callback, OpenSSL would ask for a passphrase on the terminal, so the key file
  // needs to be unencrypted.
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  // In and out: the room in the buffer before the call, the bytes written after it. A 2048-bit RSA
  // key needs 256 bytes and so fails instead of giving a signature of another kind.
  std::size_t length = signature.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The order matters, since key and ctx are tested before use. No digest is named because Ed25519
  // does its own hashing, and it takes the whole message in one EVP_DigestSign call, without
  // separate updates.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     bytes.size()) != 1 ||
      length != signature.size()) {
    throw std::runtime_error("cannot sign with " + key_file.string());
  }
  return signature;
}

} // namespace lumetra::test
