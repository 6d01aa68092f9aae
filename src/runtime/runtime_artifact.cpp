/*
 * Copies release fields between the artifact that is run and the record kept in the update state.
 */
#include "runtime/runtime_artifact.hpp"

#include "runtime/data_paths.hpp"

namespace lumetra::runtime {

RuntimeRecord runtime_record(const RuntimeArtifact& artifact) {
  return RuntimeRecord{
      .version = artifact.version,
      .sequence = artifact.sequence,
      .url = artifact.url,
      .sha256 = artifact.sha256,
      .size = artifact.size,
      .database_schema = artifact.database_schema,
  };
}

RuntimeArtifact runtime_artifact_from_record(const RuntimeRecord& record) {
  // The record holds neither flag, so an artifact with `restart_safe` false returns from a round
  // trip with true and no longer equals the original.
  return RuntimeArtifact{
      .version = record.version,
      .url = record.url,
      .sha256 = record.sha256,
      .sequence = record.sequence,
      .size = record.size,
      .database_schema = record.database_schema,
      .restart_safe = true,
      .database_rollback_safe = true,
  };
}

} // namespace lumetra::runtime
