#pragma once
// Shared pieces of the release manifest tests: a manifest and a trust input that verify,
// and cases described as changes to them, signed with this build's key.

#include "platform/constants.hpp"
#include "runtime/release_manifest.hpp"
#include "runtime/trust_anchor.hpp"
#include "support/manifest_signer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

namespace lumetra::runtime::manifest_cases {

using release_manifest::LauncherTooOld;
using release_manifest::ManifestTrust;
using test::ManifestFields;
using test::SignHooks;
using Json = nlohmann::ordered_json;

constexpr const char* k_base_url = "https://dl.example.com/lumetra-mcp";
constexpr const char* k_runtime_url = "https://dl.example.com/lumetra-mcp/base/1.4.0/lumetra_mcp";
constexpr const char* k_runtime_bytes = "the runtime executable";
// The public key of RFC 8032's first test vector: a valid key, but not this build's.
constexpr const char* k_other_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

inline std::string platform_key() {
  return std::string(platform::manifest_platform_key());
}

inline ManifestFields good_spec() {
  ManifestFields manifest_spec = test::release_spec("1.4.0", k_base_url, 7);
  manifest_spec.minimum_launcher_version = "4.7.0";
  manifest_spec.database_schema_before = 3;
  manifest_spec.database_schema_after = 4;
  manifest_spec.restart_safe = true;
  manifest_spec.database_rollback_safe = false;
  test::set_runtime(manifest_spec, k_runtime_bytes);
  test::set_launcher(manifest_spec, "the launcher executable");
  return manifest_spec;
}

inline ManifestTrust good_trust() {
  ManifestTrust trust;
  trust.product_id = "lumetra-mcp";
  trust.platform_key = platform_key();
  trust.launcher_version = "4.7.0";
  trust.base_url = k_base_url;
  trust.trusted_key_id = std::string(trust_anchor::k_key_id);
  trust.pinned_public_key = std::string(trust_anchor::k_public_key);
  trust.trusted_sequence = 5;
  return trust;
}

// One verifier input, described as changes to a manifest and a trust input that pass.
struct Case {
  const char* name;
  std::function<void(ManifestFields&)> manifest_spec = {};
  std::function<void(Json&)> json = {};
  SignHooks hooks = {};
  std::function<void(std::string&)> signature = {};
  std::function<void(ManifestTrust&)> trust = {};
  std::string error = {}; // the displayed error; empty when the input passes
  bool too_old = false;   // the error is a LauncherTooOld
};

struct Input {
  test::SignedManifest signed_manifest;
  ManifestTrust trust;
};

inline Input make_input(const Case& c) {
  ManifestFields manifest_spec = good_spec();
  if (c.manifest_spec) {
    c.manifest_spec(manifest_spec);
  }
  Json document = test::to_json(manifest_spec);
  if (c.json) {
    c.json(document);
  }
  Input input{test::sign_manifest(test::manifest_text(document), c.hooks), good_trust()};
  if (c.signature) {
    c.signature(input.signed_manifest.signature);
  }
  if (c.trust) {
    c.trust(input.trust);
  }
  return input;
}

template <class Verify> void run_cases(std::span<const Case> cases, Verify verify) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Input input = make_input(c);
    const auto result =
        verify(input.signed_manifest.manifest, input.signed_manifest.signature, input.trust);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else if (result.has_value()) {
      ADD_FAILURE() << "passed, expected: " << c.error;
    } else {
      EXPECT_EQ(result.error().display(), c.error);
      EXPECT_EQ(result.error().template find<LauncherTooOld>() != nullptr, c.too_old);
    }
  }
}

// Replaces the first `from` in the manifest bytes.
inline std::function<void(std::string&)> replace(std::string from, std::string to) {
  return [from, to](std::string& bytes) {
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
  };
}

inline test::PlatformSpec& entry(ManifestFields& manifest_spec) {
  return test::this_platform(manifest_spec);
}
inline Json& json_entry(Json& document) {
  return document["artifacts"][platform_key()];
}

} // namespace lumetra::runtime::manifest_cases
