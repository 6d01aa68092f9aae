/*
 * Builds the product's folder and file paths by joining names onto one data folder. Version text
 * has to pass `VersionDir::make` first; the versioned builders then join its `text()` without a
 * further check. The builders share no state: a path depends on the version given and on the data
 * folder found at that call.
 */
#include "runtime/data_paths.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/semver.hpp"
#include "platform/constants.hpp"
#include "platform/env.hpp"
#include "platform/env_lookup.hpp"
#include "platform/folders.hpp"
#include "runtime/classified.hpp"

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

// Works on its own copy of the path. The last extension is replaced, not added to: `x.exe` gives
// `x.sha256`, and a plain `x` gives `x.sha256` too.
std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
  path.replace_extension(extension);
  return path;
}

} // namespace

Result<VersionDir> VersionDir::make(std::string_view version) {
  if (!semver::parse(version)) {
    return fail(classify(Error(fmt::format("release version `{}` is not a semantic version",
                                           escaped_for_display(version))),
                         FailureClass::Integrity));
  }
  return VersionDir(std::string(version));
}

std::filesystem::path product_data_dir() {
  const auto base = platform::local_app_data_dir().value_or(std::filesystem::path("."));
  return base / product::k_program_name;
}

std::filesystem::path update_state_dir() {
  return product_data_dir() / "update";
}

std::filesystem::path cached_artifact_path(const VersionDir& version) {
  return product_data_dir() / "base" / version.text() / platform::runtime_file_name();
}

std::filesystem::path signed_extracted_runtime_path(const VersionDir& version) {
  return product_data_dir() / "runtime" / version.text() / platform::runtime_file_name();
}

std::filesystem::path runtime_sidecar_path(const VersionDir& version) {
  return with_extension(signed_extracted_runtime_path(version), "sha256");
}

// Version 1.2.3 gives `runtime-1.2.3.lock`, so work on different versions takes different locks.
std::filesystem::path runtime_lock_path(const VersionDir& version) {
  return product_data_dir() / "locks" / ("runtime-" + version.text() + ".lock");
}

std::filesystem::path burrito_install_root() {
  return product_data_dir() / "burrito";
}

std::string burrito_install_dir_env() {
  return std::string(platform::k_env_prefix_list) + "_INSTALL_DIR";
}

std::string resolved_version_env() {
  return std::string(platform::k_env_prefix_list) + "_RESOLVED_VERSION";
}

} // namespace lumetra::runtime
