#pragma once
// The product data directory and the paths inside it. Nothing here creates a folder.
//
//   <data>/update/                          update state (state.json, update.lock)
//   <data>/base/<version>/<runtime>         verified artifact cache
//   <data>/runtime/<version>/<runtime>      placed runtime, with <runtime>.sha256 beside it
//   <data>/locks/runtime-<version>.lock     per-version placement lock
//   <data>/burrito/                         the runtime's own unpack folder

#include "common/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra::runtime {

// A release version that may name a folder. Only a semantic version makes one: the manifest
// is signed, but a version such as "../x" or "a/b" must never reach a path, and taking this
// type is how every path builder below makes sure of it.
class VersionDir {
public:
  // Refuses a version that is not a semantic version, as an integrity failure: "release
  // version `<v>` is not a semantic version".
  [[nodiscard]] static Result<VersionDir> make(std::string_view version);

  [[nodiscard]] const std::string& text() const { return m_text; }

private:
  explicit VersionDir(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

// The local application-data folder joined with "lumetra-mcp" ("./lumetra-mcp" when that
// folder cannot be determined). Computed afresh on every call.
[[nodiscard]] std::filesystem::path product_data_dir();

[[nodiscard]] std::filesystem::path update_state_dir();
[[nodiscard]] std::filesystem::path cached_artifact_path(const VersionDir& version);
[[nodiscard]] std::filesystem::path signed_extracted_runtime_path(const VersionDir& version);
// The placed runtime's digest sidecar: the runtime path with the extension "sha256".
[[nodiscard]] std::filesystem::path runtime_sidecar_path(const VersionDir& version);
[[nodiscard]] std::filesystem::path runtime_lock_path(const VersionDir& version);
[[nodiscard]] std::filesystem::path burrito_install_root();

// The variable that names the runtime's unpack folder in the runtime's environment.
[[nodiscard]] std::string burrito_install_dir_env();
// The variable that announces the chosen runtime version to the runtime. It is set in the
// environment built for the runtime's process, never in this process's own: threads read
// that while others would write it.
[[nodiscard]] std::string resolved_version_env();

} // namespace lumetra::runtime
