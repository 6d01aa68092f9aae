/*
 * Turns manifest bytes into a `ReleaseManifest`. `read_release_manifest` parses the JSON and
 * refuses repeated keys, then `read_manifest` works down through `read_artifacts`, `read_platform`
 * and `read_artifact`. The first field that fails ends the whole read with its error, so a caller
 * gets a filled manifest or none. What the values mean, such as the schema number, is left to the
 * caller to check.
 */
#include "runtime/release_manifest_reader.hpp"

#include "common/json_reader.hpp"

namespace lumetra::runtime::release_manifest {
namespace {

Result<ArtifactDescriptor> read_artifact(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "struct ArtifactDescriptor"));
  ArtifactDescriptor artifact;
  artifact.version = LUMETRA_TRY(object.string("version"));
  artifact.url = LUMETRA_TRY(object.string("url"));
  artifact.path = LUMETRA_TRY(object.string("path"));
  artifact.sha256 = LUMETRA_TRY(object.string("sha256"));
  artifact.size = LUMETRA_TRY(object.u64("size"));
  return artifact;
}

Result<PlatformArtifacts> read_platform(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "struct PlatformArtifacts"));
  PlatformArtifacts platform;
  platform.base = LUMETRA_TRY(object.field("base", read_artifact));
  // May be missing, unlike `base`, which is read in any case and is what the verifier then falls
  // back to.
  platform.base_wuz = LUMETRA_TRY(object.optional_field("base_wuz", read_artifact));
  platform.launcher = LUMETRA_TRY(object.field("launcher", read_artifact));
  platform.base_version = LUMETRA_TRY(object.string("base_version"));
  platform.minimum_launcher_version = LUMETRA_TRY(object.string("minimum_launcher_version"));
  return platform;
}

Result<std::unordered_map<std::string, PlatformArtifacts>>
read_artifacts(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "a map"));
  std::unordered_map<std::string, PlatformArtifacts> artifacts;
  // The keys are platform names, so the members are walked, not looked up by name. Every entry is
  // read in full: a malformed one for another platform fails the manifest for this one too.
  for (const json::Member& member : object.members()) {
    // `emplace` would keep the first of two equal keys; the uniqueness check made before this
    // keeps that from arising.
    artifacts.emplace(member.key, LUMETRA_TRY(read_platform(member.value)));
  }
  return artifacts;
}

Result<ReleaseManifest> read_manifest(const json::Value& value) {
  const auto object = LUMETRA_TRY(json::ObjectReader::open(value, "struct ReleaseManifest"));
  ReleaseManifest manifest;
  // The schema number is read together with the rest, so a manifest of another schema that lacks a
  // required field fails here as unreadable, before its number is judged.
  manifest.schema_version = LUMETRA_TRY(object.u32("schema_version"));
  manifest.product = LUMETRA_TRY(object.string("product"));
  manifest.latest = LUMETRA_TRY(object.string("latest"));
  manifest.product_release = LUMETRA_TRY(object.string("product_release"));
  manifest.sequence = LUMETRA_TRY(object.u64("sequence"));
  manifest.key_id = LUMETRA_TRY(object.string("key_id"));
  manifest.public_key = LUMETRA_TRY(object.optional_field("public_key", json::to_string));
  manifest.minimum_launcher_version = LUMETRA_TRY(object.string("minimum_launcher_version"));
  manifest.restart_safe = LUMETRA_TRY(object.boolean("restart_safe"));
  manifest.database_schema_before = LUMETRA_TRY(object.u64("database_schema_before"));
  manifest.database_schema_after = LUMETRA_TRY(object.u64("database_schema_after"));
  manifest.database_rollback_safe = LUMETRA_TRY(object.boolean("database_rollback_safe"));
  manifest.artifacts = LUMETRA_TRY(object.field("artifacts", read_artifacts));
  return manifest;
}

} // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view bytes) {
  const json::Value document = LUMETRA_TRY(json::parse(bytes));
  // Two members of one name could be read differently by another reader of the same bytes,
  // so a repeat is refused wherever it stands, in the parts that are ignored too.
  LUMETRA_TRY(json::check_unique_keys(document));
  return read_manifest(document);
}

} // namespace lumetra::runtime::release_manifest
