#pragma once
// The verified runtime release that the supervisor runs, and its record in the update state.

#include "runtime/update_state.hpp"

#include <cstdint>
#include <string>

namespace lumetra::runtime {

struct RuntimeArtifact {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;
  std::uint64_t database_schema = 0;
  bool restart_safe = false;
  bool database_rollback_safe = false;

  friend bool operator==(const RuntimeArtifact&, const RuntimeArtifact&) = default;
};

// The six recorded fields; the two safety flags are dropped.
[[nodiscard]] RuntimeRecord runtime_record(const RuntimeArtifact& artifact);
// A release taken back from the update state; both safety flags are true.
[[nodiscard]] RuntimeArtifact runtime_artifact_from_record(const RuntimeRecord& record);

} // namespace lumetra::runtime
