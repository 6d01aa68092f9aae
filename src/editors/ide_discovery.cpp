// Discovery: which harnesses are present, and what their files hold now.

#include "editors/ide_config.hpp"

#include "editors/ide_styles.hpp"
#include "editors/user_file.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;

// What the row's file holds of our entry and, when it is there but cannot be read as its
// style, why; nothing when it is missing.
struct Reading {
  detail::EntryState state;
  std::optional<Error> problem;
};

Reading read_entry(const Candidate& row) {
  auto source = read_for_edit(row.config_path);
  if (!source) {
    return {.problem = std::move(source).error()};
  }
  if (!source->bytes) {
    return {};
  }
  auto state =
      detail::style_ops(row.config_type).read(row, without_byte_order_mark(*source->bytes).text);
  if (!state) {
    return {.problem = std::move(state).error().context(
                fmt::format("cannot read {}", row.config_path.string()))};
  }
  return {.state = std::move(*state)};
}

Harness harness_from(const Candidate& row) {
  Harness harness{.candidate = row};
  Reading read = read_entry(row);
  harness.has_lumetra = read.state.present;
  harness.configured_url = std::move(read.state.url);
  harness.entry_type = std::move(read.state.type);
  harness.entry_elsewhere = std::move(read.state.elsewhere);
  harness.read_problem = std::move(read.problem);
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
