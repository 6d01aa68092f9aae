// The writer: configure, remove and preview the `lumetra` entry. The file is read whole, the
// style's row of ide_styles.hpp makes the new text, and the file is replaced with it.

#include "editors/ide_config.hpp"

#include "editors/ide_styles.hpp"
#include "editors/ide_text.hpp"
#include "editors/user_file.hpp"

#include <fmt/format.h>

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
using Edit = std::function<Result<std::optional<std::string>>(std::string_view)>;

// Reads the row's file (a missing one as ""), edits its text after a byte order mark and
// writes the result with the mark it had, unless another program saved the file meanwhile:
// then once more from the new text (edit_user_file). True when the file was written. A file
// that cannot be read or edited is left as it is, and the error says so, naming it.
Result<bool> change_file(const Candidate& row, const Edit& edit) {
  LUMETRA_TRY(require_inside_project(row));
  const fs::path& path = row.config_path;
  return edit_user_file(path, [&]() -> Result<bool> {
    auto source = read_for_edit(path);
    if (!source) {
      return fail(
          std::move(source).error().context(fmt::format("{} was left unchanged", path.string())));
    }
    const std::string bytes = std::move(source->bytes).value_or("");
    const MarkedText marked = without_byte_order_mark(bytes);
    auto edited = edit(marked.text);
    if (!edited) {
      return fail(
          std::move(edited).error().context(fmt::format("{} was left unchanged", path.string())));
    }
    if (!*edited) {
      return false;
    }
    if (marked.byte_order_mark) {
      (*edited)->insert(0, k_byte_order_mark);
    }
    LUMETRA_TRY(write_user_file(path, **edited, source->base));
    return true;
  });
}

} // namespace

Result<bool> rewrite_lumetra_url(const fs::path& path, std::string_view text, ConfigType style,
                                 std::string_view url) {
  auto value = lumetra_url_value(style, text);
  if (!value || value->url == url) {
    return false;
  }
  const std::string after = with_url(text, *value, url);
  if (auto checked = check_text_edit(style, text, after, url); !checked) {
    return fail(
        std::move(checked).error().context(fmt::format("{} was left unchanged", path.string())));
  }
  LUMETRA_TRY(write_user_file(path, after));
  return true;
}

Result<bool> configure_harness(const Harness& harness, std::uint16_t port) {
  const Candidate& row = harness.candidate;
  Result<bool> result = false;
  if (row.config_type != ConfigType::Manual) {
    const std::string url = lumetra_server_url(port);
    const detail::StyleOps& style = detail::style_ops(row.config_type);
    result = change_file(row, [&](std::string_view text) { return style.add(row, text, url); });
  }
  return with_context(std::move(result), fmt::format("failed to configure {}", row.label));
}

Result<bool> remove_harness(const Harness& harness) {
  const Candidate& row = harness.candidate;
  Result<bool> result = false;
  if (row.config_type != ConfigType::Manual && path_exists(row.config_path)) {
    const detail::StyleOps& style = detail::style_ops(row.config_type);
    result = change_file(row, [&](std::string_view text) { return style.remove(row, text); });
  } else if (auto inside = require_inside_project(row); !inside) {
    result = std::unexpected(std::move(inside).error());
  }
  return with_context(std::move(result),
                      fmt::format("failed to remove {} configuration", row.label));
}

std::string preview_harness(const Harness& harness, std::uint16_t port) {
  const Candidate& row = harness.candidate;
  return detail::style_ops(row.config_type).preview(row, lumetra_server_url(port));
}

} // namespace lumetra::editors::ide_config
