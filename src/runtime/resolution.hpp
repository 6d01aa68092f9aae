#pragma once
// Turning the signed release manifest into the one runtime artifact this machine may run.

#include "common/error.hpp"
#include "runtime/runtime_artifact.hpp"

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumetra::runtime {

// Fetches the manifest and its signature, verifies them against the built-in trust anchor
// with `trusted_sequence` as the lowest acceptable sequence, and checks a pinned version.
// Fetch and decoding failures are transient, verification failures integrity (incompatible
// for a launcher that is too old); a pinned version that differs carries no class.
// A stop requested on `stop` cancels the fetches (a transient error).
[[nodiscard]] Result<RuntimeArtifact>
resolve_runtime_artifact_after(std::uint64_t trusted_sequence, const std::stop_token& stop = {});

// A manifest as downloaded and its decoded signature, unverified.
struct SignedManifest {
  std::string manifest;
  std::string signature;
};
// GETs the two documents (each within the document deadline) and decodes the signature's
// Base64. Errors: "request failed for <url>", "manifest returned non-success status for
// <url>", "failed to read manifest response", the same three for the signature ("manifest
// signature ...", "failed to read manifest signature"), "manifest signature is not valid
// base64". They carry no failure class.
[[nodiscard]] Result<SignedManifest> fetch_signed_manifest(const std::string& manifest_location,
                                                           const std::string& signature_location,
                                                           const std::stop_token& stop = {});

} // namespace lumetra::runtime
