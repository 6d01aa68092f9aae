/*
 * Builds signed releases and places them on the test host, so that a client can fetch them as from
 * a distribution site. Publishing fills the manifest fields for a version, signs them, then puts
 * up the artifact, the per-version manifest pair and, if asked, the latest pair. The URL helpers
 * share one base path, which keeps the served paths in line with the base URL given to the
 * manifest.
 */
#include "support/release_site.hpp"

#include "platform/constants.hpp"

#include <fmt/format.h>

namespace lumetra::test {
namespace {

constexpr std::string_view k_base_path = "/lumetra-mcp";

} // namespace

// The host takes m_root, not the moved-from parameter, so m_root must stay declared before m_host.
ReleaseSite::ReleaseSite(std::filesystem::path root) : m_root(std::move(root)), m_host(m_root) {}

std::string ReleaseSite::url() const {
  return m_host.url(k_base_path);
}

std::string ReleaseSite::path(std::string_view relative) {
  return fmt::format("{}/{}", k_base_path, relative);
}

std::string ReleaseSite::artifact_path(std::string_view version) {
  return path(fmt::format("base/{}/{}", version, platform::runtime_file_name()));
}

ManifestFields ReleaseSite::publish(const std::string& version, std::string_view runtime,
                                    const Options& options) {
  ManifestFields manifest_spec = release_spec(version, url(), options.sequence);
  set_runtime(manifest_spec, runtime);
  // Runs after the runtime is set, so an edit can override its fields while the served artifact
  // keeps the original bytes.
  if (options.edit) {
    options.edit(manifest_spec);
  }
  const SignedManifest signed_manifest = sign_manifest(manifest_spec, options.hooks);
  // The artifact is in place before a manifest names it; a client reads each manifest and
  // its signature as one release.
  m_host.publish_together({{artifact_path(version), std::string(runtime)}});
  const auto publish_manifest = [&](const std::string& folder) {
    m_host.publish_together({{folder + "/manifest.json", signed_manifest.manifest},
                             {folder + "/manifest.sig", signed_manifest.signature_text()}});
  };
  publish_manifest(path("manifests/" + version));
  if (options.latest) {
    publish_manifest(std::string(k_base_path));
  }
  return manifest_spec;
}

ManifestFields ReleaseSite::publish(const std::string& version, std::string_view runtime) {
  return publish(version, runtime, Options{});
}

std::string runtime_bytes(std::string_view version) {
  return fmt::format("#!/bin/sh\necho runtime {}\n# trailer {}\n", version, version);
}

} // namespace lumetra::test
