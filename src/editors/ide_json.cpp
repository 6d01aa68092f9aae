// The JSON side of the editor configurations: the file read down to our entry, with the
// bytes each part of it is, and the preview of an entry.

#include "editors/ide_json.hpp"

#include "common/strings.hpp"
#include "editors/ide_config.hpp"
#include "editors/user_file.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::editors::ide_config {
namespace detail {
namespace {

// Every extent of `value` moved on by `offset`. The reader bounds the nesting, so the
// recursion is bounded.
void shift(json::Value& value, std::size_t offset) {
  value.extent.begin += offset;
  value.extent.end += offset;
  for (json::Value& item : value.items) {
    shift(item, offset);
  }
  for (json::Member& member : value.members) {
    // A key lies outside its value's extent, so it is moved here; the recursion below reaches only
    // the value.
    member.key_extent.begin += offset;
    member.key_extent.end += offset;
    shift(member.value, offset);
  }
}

// A name that `object` holds twice, the first one repeated.
std::optional<std::string> repeated_name(const json::Value& object) {
  // The views point into the members' keys, so no key is copied while looking. For the names a, b,
  // b, a the result is b, whose second occurrence comes first.
  std::set<std::string_view> seen;
  for (const json::Member& member : object.members) {
    if (!seen.insert(member.key).second) {
      return member.key;
    }
  }
  return std::nullopt;
}

bool is_white_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

} // namespace

std::optional<std::size_t> member_index(const json::Value& value, std::string_view key) {
  if (value.kind != json::Kind::Object) {
    return std::nullopt;
  }
  // `i` stays one above the index looked at, so the unsigned counter ends at 0 without wrapping.
  // Going backwards makes the last duplicate win: {"a":1,"a":2} gives 1 for "a".
  for (std::size_t i = value.members.size(); i > 0; --i) {
    if (value.members[i - 1].key == key) {
      return i - 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const auto index = member_index(value, key);
  // The last member of that name decides alone: if it is not a string, an earlier string of the
  // same name is not used.
  if (!index || value.members[*index].value.kind != json::Kind::String) {
    return std::nullopt;
  }
  return value.members[*index].value.text;
}

Result<json::Value> read_json_value(std::string_view text, std::size_t offset, bool comments) {
  auto outline = json::parse_outline(text, {.comments = comments});
  if (!outline) {
    return fail(std::move(outline).error());
  }
  // The parser counts from the start of `text`. With an offset of 40, a value at 5 to 9 becomes 45
  // to 49 in the larger text.
  shift(outline->root, offset);
  return std::move(outline->root);
}

Result<JsonFile> read_json_file(std::string_view text, std::string_view section) {
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("it {}", *problem));
  }
  JsonFile file{.text = text};
  // Empty text passes too, and leaves `root` unset, which add_entry answers by writing a whole
  // document.
  if (is_white_space(text)) {
    return file;
  }
  // Comments are accepted here whatever the file is; whether any were met is kept in
  // `file.comments`, which check_edit compares after an edit.
  auto outline =
      json::parse_outline(text, {.comments = true, .keep_depth = 2, .find_key = "lumetra"});
  if (!outline) {
    return fail(fmt::format("it is not valid JSON: {}", outline.error().display()));
  }
  file.comments = outline->comments;
  file.root = std::move(outline->root);
  const json::Value& root = *file.root;
  if (root.kind != json::Kind::Object) {
    return file;
  }
  file.repeated = repeated_name(root);
  file.section = member_index(root, section);
  if (file.section) {
    // The section may be something other than an object; member_index then finds no entry.
    const json::Value& servers = root.members[*file.section].value;
    file.entry = member_index(servers, "lumetra");
    if (!file.repeated) {
      file.repeated = repeated_name(servers);
    }
  }
  if (file.entry) {
    // The outline keeps only the upper levels, so the entry's own bytes are parsed a second time
    // without a depth limit, and its extents are moved back to positions in `text`.
    const json::Value& entry = root.members[*file.section].value.members[*file.entry].value;
    const std::string_view bytes =
        text.substr(entry.extent.begin, entry.extent.end - entry.extent.begin);
    file.entry_value = LUMETRA_TRY(read_json_value(bytes, entry.extent.begin, file.comments));
    return file;
  }
  for (const std::vector<std::string>& path : outline->found) {
    // The last name is `lumetra` and the one before it the section; a third means the section lies
    // deeper than the root, where the lookup above does not reach.
    if (path.size() >= 3 && path[path.size() - 2] == section) {
      file.elsewhere = fmt::format("{}", fmt::join(path, " \u203a "));
      break;
    }
  }
  return file;
}

} // namespace detail

std::string format_json_preview(const nlohmann::json& value) {
  // Bytes that are not UTF-8 are replaced, where the default handler would throw.
  std::string pretty = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<std::string_view> lines = strings::split(pretty, '\n');
  std::string out;
  // The first and last lines, the outer braces, are left out; a value dumped on one line gives an
  // empty preview.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    line.remove_prefix(std::min<std::size_t>(2, line.size()));
    if (!out.empty() || i > 1) {
      out += '\n';
    }
    out += line;
  }
  return out;
}

} // namespace lumetra::editors::ide_config
