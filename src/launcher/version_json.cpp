// `version --json`: the launcher, the requested and resolved runtime release and where the
// release manifest is read from.

#include "launcher/version_json.hpp"

#include "common/product.hpp"
#include "launcher/console.hpp"
#include "platform/constants.hpp"
#include "platform/env_lookup.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/distribution.hpp"
#include "runtime/resolution.hpp"
#include "runtime/runtime_selection.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumetra::launcher {
namespace {

struct Resolved {
  std::optional<std::string> version;
  bool downloaded = false;
};

// The release the manifest resolves to now, against the trusted sequence of the update state.
// Reads the state without its lock and writes nothing; every failure gives "nothing resolved".
Resolved resolve_release() {
  const auto state = runtime::state_store().load();
  if (!state) {
    return {};
  }
  const std::uint64_t trusted = *state ? (*state)->highest_trusted_sequence : 0;
  const auto artifact = runtime::resolve_runtime_artifact_after(trusted);
  if (!artifact) {
    return {};
  }
  Resolved resolved{.version = artifact->version};
  if (const auto dir = runtime::VersionDir::make(artifact->version)) {
    std::error_code ec;
    // Any entry counts; its contents are not checked here.
    resolved.downloaded = std::filesystem::exists(
        std::filesystem::symlink_status(runtime::cached_artifact_path(*dir), ec));
  }
  return resolved;
}

} // namespace

Status print_version_json() {
  const Resolved resolved = resolve_release();
  nlohmann::ordered_json document;
  document["launcher_version"] = product::k_version;
  document["requested_version"] =
      platform::env_lookup(platform::setting::version).value_or("latest");
  document["resolved_version"] =
      resolved.version ? nlohmann::ordered_json(*resolved.version) : nlohmann::ordered_json();
  document["runtime_downloaded"] = resolved.downloaded;
  document["platform"] = platform::manifest_platform_key();
  document["manifest_url"] = runtime::manifest_url();
  std::string text;
  try {
    text = document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("failed to serialize the version document: {}", e.what()));
  }
  console().out(text + "\n");
  return {};
}

} // namespace lumetra::launcher
