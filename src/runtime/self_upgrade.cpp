/*
 * Compares the running launcher's version with the one in the signed manifest on the distribution
 * host; it installs nothing. The manifest and its signature are downloaded first, then verified
 * together against constants built into the program, and only the version of the artifact that
 * passed reaches the comparison. A step that fails returns its error in place of an availability.
 */
#include "runtime/self_upgrade.hpp"

#include "common/product.hpp"
#include "common/semver.hpp"
#include "platform/constants.hpp"
#include "platform/env_lookup.hpp"
#include "runtime/distribution.hpp"
#include "runtime/release_manifest.hpp"
#include "runtime/resolution.hpp"
#include "runtime/trust_anchor.hpp"

#include <fmt/format.h>

namespace lumetra::runtime::self_upgrade {

UpgradeStatus run_without_restart() {
  return UpgradeStatus::Unsupported;
}

std::optional<std::string> env_lookup(std::string_view name) {
  return platform::env_lookup(name);
}

std::string base_url() {
  return runtime::base_url();
}

bool is_newer(std::string_view latest, std::string_view current) {
  const auto offered = semver::parse(latest);
  const auto running = semver::parse(current);
  // Both results are tested before they are dereferenced. The comparison is strict: 1.2.0 offered
  // to 1.2.0 is not newer, while 1.10.0 is above 1.9.0.
  return offered && running && *offered > *running;
}

Result<UpgradeAvailability> check() {
  const std::string base = base_url();
  const SignedManifest fetched = LUMETRA_TRY(fetch_signed_manifest(
      fmt::format("{}/manifest.json", base), fmt::format("{}/manifest.sig", base)));
  // The two allow flags turn on only for the exact text "1"; an unset setting or "true" leaves
  // them off.
  const release_manifest::ManifestTrust trust{
      .product_id = std::string(product::k_program_name),
      .platform_key = std::string(platform::manifest_platform_key()),
      .launcher_version = std::string(product::k_version),
      .base_url = base_url(),
      .trusted_key_id = std::string(trust_anchor::k_key_id),
      .pinned_public_key = std::string(trust_anchor::k_public_key),
      .trusted_sequence = 0,
      .allow_downgrade = env_lookup(platform::setting::allow_downgrade) == "1",
      .allow_insecure = env_lookup(platform::setting::allow_insecure_updates) == "1",
  };
  const release_manifest::ValidatedLauncherArtifact launcher = LUMETRA_TRY(
      release_manifest::verify_launcher_artifact(fetched.manifest, fetched.signature, trust));
  return UpgradeAvailability{.current = std::string(product::k_version),
                             .latest = launcher.artifact.version,
                             .available = is_newer(launcher.artifact.version, product::k_version)};
}

} // namespace lumetra::runtime::self_upgrade
