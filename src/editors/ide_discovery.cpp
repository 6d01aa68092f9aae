// Discovery: which harnesses are present, and what their files hold now.

#include "editors/ide_config.hpp"

#include "editors/ide_styles.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <algorithm>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;

// What the row's file holds of our entry; nothing when it is missing or cannot be read as its
// style.
detail::EntryState read_entry(const Candidate& row) {
  if (!path_exists(row.config_path)) {
    return {};
  }
  auto bytes = platform::read_file(row.config_path, platform::k_max_user_file_bytes);
  if (!bytes) {
    return {};
  }
  auto state = detail::style_ops(row.config_type).read(row, without_byte_order_mark(*bytes).text);
  return state ? std::move(*state) : detail::EntryState{};
}

Harness harness_from(const Candidate& row) {
  Harness harness{.candidate = row};
  detail::EntryState state = read_entry(row);
  harness.has_lumetra = state.present;
  harness.configured_url = std::move(state.url);
  harness.entry_type = std::move(state.type);
  return harness;
}

// The row that stands for one id, or null when the harness is not installed.
const Candidate* choose(const std::vector<const Candidate*>& members) {
  if (members.front()->config_type == ConfigType::Manual) {
    return path_exists(members.front()->detect_dir) ? members.front() : nullptr;
  }
  for (const Candidate* row : members) {
    if (path_exists(row->config_path)) {
      return row;
    }
  }
  for (const Candidate* row : members) {
    if (path_exists(row->detect_dir)) {
      return row;
    }
  }
  return nullptr;
}

} // namespace

std::vector<Harness> discover_harnesses(const fs::path& project, const fs::path& home,
                                        const fs::path& app_data) {
  const std::vector<Candidate> rows = candidate_configs(project, home, app_data);
  std::vector<std::string> ids;
  for (const Candidate& row : rows) {
    if (std::find(ids.begin(), ids.end(), row.id) == ids.end()) {
      ids.push_back(row.id);
    }
  }
  std::vector<Harness> found;
  for (const std::string& id : ids) {
    std::vector<const Candidate*> members;
    for (const Candidate& row : rows) {
      if (row.id == id) {
        members.push_back(&row);
      }
    }
    if (const Candidate* chosen = choose(members)) {
      found.push_back(harness_from(*chosen));
    }
  }
  return found;
}

} // namespace lumetra::editors::ide_config
