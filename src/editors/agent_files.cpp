/*
 * Builds native paths from '/'-separated table entries and tests whether something is there; both
 * work without throwing for a path that is missing.
 */
#include "editors/agent_files.hpp"

#include <system_error>

namespace lumetra::editors::agent_rules::detail {

namespace fs = std::filesystem;

fs::path join(fs::path base, std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    base /= relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return base;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as an entry.
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

} // namespace lumetra::editors::agent_rules::detail
