/*
 * Prunes release copies from the data folder by comparing the version folders found on disk with
 * the versions that the update state names. Names from both folders are gathered first, then each
 * unnamed version is removed under its own lock. Failures end in a skipped version rather than an
 * error.
 */
#include "runtime/retention.hpp"

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "runtime/data_paths.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace lumetra::runtime {
namespace {

std::set<std::string> named_versions(const UpdateState& state) {
  std::set<std::string> named;
  for (const auto* record :
       {&state.active, &state.previous, &state.pending, &state.last_known_good}) {
    if (*record) {
      named.insert((*record)->version);
    }
  }
  return named;
}

// Removes the copies of `version` while holding its placement lock, unless a download or
// placement of it holds the lock or a process runs it.
void remove_version(const VersionDir& version) {
  auto lock = platform::FileLock::open(runtime_lock_path(version));
  if (!lock) {
    return;
  }
  const auto held = lock->try_lock();
  // A failed attempt and a lock held elsewhere both skip the version. The in-use check comes after
  // locking, so a placement that takes this lock cannot run between check and removal.
  if (!held || !*held || platform::program_in_use(signed_extracted_runtime_path(version))) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(cached_artifact_path(version).parent_path(), ignored);
  std::filesystem::remove_all(signed_extracted_runtime_path(version).parent_path(), ignored);
}

} // namespace

void remove_unnamed_versions(const UpdateState& state) {
  const std::set<std::string> named = named_versions(state);
  // With 1.2 in both folders and only 1.3 named, the set makes 1.2 one removal.
  std::set<std::string> found;
  for (const char* folder : {"base", "runtime"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(product_data_dir() / folder, ec)) {
      std::error_code kind;
      // The link itself is examined, so a symlink to a directory is not collected.
      if (entry.symlink_status(kind).type() == std::filesystem::file_type::directory) {
        found.insert(entry.path().filename().string());
      }
    }
  }
  for (const std::string& name : found) {
    if (named.contains(name)) {
      continue;
    }
    if (const auto version = VersionDir::make(name)) {
      remove_version(*version);
    }
  }
}

} // namespace lumetra::runtime
