#pragma once
// A JSON configuration file read for our entry: where its section and our entry lie in its
// text, so that the JSON styles (ide_json_style.cpp) change those bytes alone. Comments and
// trailing commas (JSON with comments, as Zed and VS Code write it) are read as white space.

#include "common/error.hpp"
#include "common/json_reader.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors::ide_config::detail {

// What a file's text holds, read down to our entry. The values carry their extents in the
// text; the upper levels alone keep their members (a large file takes little memory), and
// the entry is read whole.
struct JsonFile {
  std::string_view text;           // the text after its byte order mark
  std::optional<json::Value> root; // none: the text is nothing but white space
  bool comments = false;           // comments or trailing commas were read
  // The root's member named after the section, when the root is an object that has one.
  std::optional<std::size_t> section;
  // Its member `lumetra`, when the section is an object that has one.
  std::optional<std::size_t> entry;
  // That member's value, read whole.
  std::optional<json::Value> entry_value;
  // A name that the root or the section holds twice: an editor reads only one of them, so no
  // edit is made.
  std::optional<std::string> repeated;
  // Where a `lumetra` member of a section of that name lies below the top level, as member
  // names joined by " \u203a " (the first in document order); only when there is no entry.
  std::optional<std::string> elsewhere;

  [[nodiscard]] const json::Member* section_member() const {
    return section ? &root->members[*section] : nullptr;
  }
  [[nodiscard]] const json::Member* entry_member() const {
    return entry ? &section_member()->value.members[*entry] : nullptr;
  }
};

// The file's text read for the section `section`. Fails with "it <problem>" for text that is
// not UTF-8 and "it is not valid JSON: <reason> at line L column C" for text that does not
// parse.
[[nodiscard]] Result<JsonFile> read_json_file(std::string_view text, std::string_view section);

// The value of `text` (an object or array of it), read whole, its extents those in `text`
// when `text` is the bytes at `offset` of a larger text.
[[nodiscard]] Result<json::Value> read_json_value(std::string_view text, std::size_t offset,
                                                  bool comments);

// The string member `key` of the object `value` (its last one), or none.
[[nodiscard]] std::optional<std::string> string_member(const json::Value& value,
                                                       std::string_view key);
// The index of the member `key` of `value` (its last one), or none.
[[nodiscard]] std::optional<std::size_t> member_index(const json::Value& value,
                                                      std::string_view key);

} // namespace lumetra::editors::ide_config::detail
