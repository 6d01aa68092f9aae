// The writer: configure, remove and preview the `lumetra` entry. The file is read whole, the
// style's row of ide_styles.hpp makes the new text, and the file is replaced with it.

#include "editors/ide_config.hpp"

#include "editors/ide_styles.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <system_error>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;

// Refuses the file of a project-relative row when it leads out of the project folder through a
// symbolic link, the file itself or a folder on its way.
Status require_inside_project(const Candidate& row) {
  if (row.confined_to.empty()) {
    return {};
  }
  std::error_code ec;
  const fs::path project = fs::weakly_canonical(row.confined_to, ec);
  const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(row.config_path, ec);
  if (ec) {
    return fail(Error::os(ec).context(fmt::format("cannot resolve {}", row.config_path.string())));
  }
  if (std::mismatch(project.begin(), project.end(), resolved.begin(), resolved.end()).first ==
      project.end()) {
    return {};
  }
  return fail(fmt::format("{} leads through a symbolic link to {}, outside the project folder "
                          "{}; it was left unchanged",
                          row.config_path.string(), resolved.string(), project.string()));
}

// An edit of the whole text: the new text, or none when nothing is to change.
using Edit = std::function<Result<std::optional<detail::Removal>>(std::string_view)>;

// `error` of reading a file, with `way_out` (what the user can do by hand) where the file
// is too large for this program to read at all.
Error with_way_out(Error error, std::string_view way_out) {
  if (error.find<platform::FileTooLarge>() == nullptr || way_out.empty()) {
    return error;
  }
  return Error(fmt::format("{}; {}", error.display(), way_out));
}

// Reads the row's file (a missing one as ""), edits its text after a byte order mark and
// writes the result with the mark it had, unless another program saved the file meanwhile:
// then once more from the new text (edit_user_file). A file left with nothing but what this
// program wrote is removed instead, where removing it is the file going (remove_user_file).
// True when the file was written or removed. A file that cannot be read or edited is left as
// it is, and the error says so, naming it.
Result<bool> change_file(const Candidate& row, const Edit& edit, std::string_view way_out) {
  LUMETRA_TRY(require_inside_project(row));
  const fs::path& path = row.config_path;
  const auto unchanged = [&](Error error) {
    return fail(std::move(error).context(fmt::format("{} was left unchanged", path.string())));
  };
  return edit_user_file(path, [&]() -> Result<bool> {
    auto source = read_for_edit(path);
    if (!source) {
      return unchanged(with_way_out(std::move(source).error(), way_out));
    }
    const std::string bytes = std::move(source->bytes).value_or("");
    const MarkedText marked = without_byte_order_mark(bytes);
    auto edited = edit(marked.text);
    if (!edited) {
      return unchanged(std::move(edited).error());
    }
    if (!*edited) {
      return false;
    }
    if ((*edited)->nothing_else && source->base.stamp &&
        LUMETRA_TRY(remove_user_file(path, source->base))) {
      return true;
    }
    std::string& text = (*edited)->text;
    if (marked.byte_order_mark) {
      text.insert(0, k_byte_order_mark);
    }
    LUMETRA_TRY(write_user_file(path, text, source->base));
    return true;
  });
}

} // namespace

Result<bool> configure_harness(const Harness& harness, std::uint16_t port) {
  const Candidate& row = harness.candidate;
  Result<bool> result = false;
  if (row.config_type != ConfigType::Manual) {
    const std::string url = lumetra_server_url(port);
    const detail::StyleOps& style = detail::style_ops(row.config_type);
    result = change_file(
        row,
        [&](std::string_view text) -> Result<std::optional<detail::Removal>> {
          auto added = LUMETRA_TRY(style.add(row, text, url));
          if (!added) {
            return std::nullopt;
          }
          return detail::Removal{.text = std::move(*added)};
        },
        style.by_hand(row, url));
  }
  return with_context(std::move(result), fmt::format("failed to configure {}", row.label));
}

namespace {

// Removes the entry from the file of one row; true when the file was written or removed.
Result<bool> remove_from(const Candidate& row) {
  if (row.config_type == ConfigType::Manual) {
    return false;
  }
  if (!path_exists(row.config_path)) {
    LUMETRA_TRY(require_inside_project(row));
    return false;
  }
  const detail::StyleOps& style = detail::style_ops(row.config_type);
  return change_file(
      row, [&](std::string_view text) { return style.remove(row, text); },
      style.by_hand(row, std::nullopt));
}

} // namespace

Result<std::vector<fs::path>> remove_harness(const Harness& harness) {
  std::vector<const Candidate*> rows{&harness.candidate};
  for (const Harness& other : harness.also_in) {
    rows.push_back(&other.candidate);
  }
  std::vector<fs::path> removed;
  std::optional<Error> failed;
  for (const Candidate* row : rows) {
    auto changed = remove_from(*row);
    if (!changed) {
      if (!failed) {
        failed = std::move(changed).error();
      }
    } else if (*changed) {
      removed.push_back(row->config_path);
    }
  }
  if (!failed) {
    return removed;
  }
  const std::string label = harness.candidate.label;
  if (removed.empty()) {
    return fail(
        std::move(*failed).context(fmt::format("failed to remove {} configuration", label)));
  }
  std::vector<std::string> names;
  names.reserve(removed.size());
  for (const fs::path& path : removed) {
    names.push_back(path.string());
  }
  return fail(std::move(*failed).context(
      fmt::format("failed to remove {} configuration (it was removed from {})", label,
                  fmt::join(names, ", "))));
}

std::string preview_harness(const Harness& harness, std::uint16_t port) {
  const Candidate& row = harness.candidate;
  return detail::style_ops(row.config_type).preview(row, lumetra_server_url(port));
}

} // namespace lumetra::editors::ide_config
