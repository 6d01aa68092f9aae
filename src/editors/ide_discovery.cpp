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
  harness.other_form = std::move(read.state.other_form);
  harness.entry_elsewhere = std::move(read.state.elsewhere);
  harness.read_problem = std::move(read.problem);
  return harness;
}

// Whether two paths name one file: the same path, or the same file reached another way.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return a.lexically_normal() == b.lexically_normal() || fs::equivalent(a, b, ec);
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

// The rows of harness `id`, in table order.
std::vector<const Candidate*> members_of(const std::vector<Candidate>& rows, std::string_view id) {
  std::vector<const Candidate*> members;
  for (const Candidate& row : rows) {
    if (row.id == id) {
      members.push_back(&row);
    }
  }
  return members;
}

} // namespace

std::optional<Candidate> installed_row(std::string_view id, const fs::path& project,
                                       const fs::path& home, const fs::path& app_data) {
  const std::vector<Candidate> rows = candidate_configs(project, home, app_data);
  const std::vector<const Candidate*> members = members_of(rows, id);
  const Candidate* chosen = members.empty() ? nullptr : choose(members);
  return chosen ? std::optional(*chosen) : std::nullopt;
}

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
    const std::vector<const Candidate*> members = members_of(rows, id);
    if (const Candidate* chosen = choose(members)) {
      Harness harness = harness_from(*chosen);
      // The editor's other files that hold our entry too, as a project's file beside the
      // user's own: listed and removed with it.
      std::vector<const Candidate*> seen{chosen};
      for (const Candidate* row : members) {
        // Rows of one file (a project folder that is the home folder) count once.
        const bool again = std::any_of(seen.begin(), seen.end(), [&](const Candidate* other) {
          return same_file(other->config_path, row->config_path);
        });
        seen.push_back(row);
        if (!again && row->config_type != ConfigType::Manual && path_exists(row->config_path)) {
          if (Harness other = harness_from(*row); other.has_lumetra) {
            harness.also_in.push_back(std::move(other));
          }
        }
      }
      found.push_back(std::move(harness));
    }
  }
  return found;
}

} // namespace lumetra::editors::ide_config
