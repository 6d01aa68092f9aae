#include "support/release_site.hpp"

#include "platform/constants.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

constexpr std::string_view k_base_path = "/lumetra-mcp";

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

} // namespace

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
  if (options.edit) {
    options.edit(manifest_spec);
  }
  const SignedManifest signed_manifest = sign_manifest(manifest_spec, options.hooks);
  const auto site = m_root / k_base_path.substr(1);
  write_bytes(site / "base" / version / platform::runtime_file_name(), runtime);
  write_signed_manifest(site / "manifests" / version, signed_manifest);
  if (options.latest) {
    write_signed_manifest(site, signed_manifest);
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
