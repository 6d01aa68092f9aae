#pragma once
// Changes of a JSON text (comments and trailing commas allowed) that touch only the bytes of
// the member or value they change: a member added after the last one of an object, a member
// taken out with the comma and the lines that were its own, a value replaced. What they write
// follows the file: its indentation, its line break, a trailing comma where it has them, one
// line where the object is written on one line.
//
// The objects and values are those of json::parse_outline of the same text, with their
// extents; the changes are returned, not made, so that several can be made at once.

#include "common/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::editors::json_edit {

// How a file writes its JSON: one level of indentation and the line break.
struct Layout {
  std::string unit = "  ";
  std::string line_break = "\n";
};

// The layout of `text`, whose document is `root`: the indentation of the first member of the
// root written on a line of its own (two blanks when there is none, or it mixes tabs and
// blanks), and the first line break of the text ("\n" when there is none).
[[nodiscard]] Layout layout_of(std::string_view text, const json::Value& root);

// The bytes [at, at + erase) replaced by `insert`.
struct Splice {
  std::size_t at = 0;
  std::size_t erase = 0;
  std::string insert;
};

// `text` with `splices`, which must not overlap, made.
[[nodiscard]] std::string spliced(std::string_view text, std::vector<Splice> splices);

// `value` as JSON text: over lines of their own at `indent` plus the layout's unit per level,
// or on one line.
[[nodiscard]] std::string written(const nlohmann::json& value, std::string_view indent,
                                  const Layout& layout, bool over_lines);

// The member `name` with `value` added after the last member of `object`.
[[nodiscard]] std::vector<Splice> add_member(std::string_view text, const json::Value& object,
                                             std::string_view name, const nlohmann::json& value,
                                             const Layout& layout, bool document_over_lines);

// The member `index` of `object` taken out, with its comma; with the lines it stood on alone.
// An object left with nothing but white space inside is written `{}`.
[[nodiscard]] std::vector<Splice> remove_member(std::string_view text, const json::Value& object,
                                                std::size_t index);

// `old` replaced by `value`, written over lines in the indentation of the line it starts on
// when `over_lines`.
[[nodiscard]] Splice replace_value(std::string_view text, const json::Value& old,
                                   const nlohmann::json& value, const Layout& layout,
                                   bool over_lines);

// Whether the object or array `value` is written over more than one line.
[[nodiscard]] bool is_over_lines(std::string_view text, const json::Value& value);

// Whether the bytes of `object` between its brackets, those of its members excepted, are white
// space alone (no comment).
[[nodiscard]] bool holds_only_blanks_beside_members(std::string_view text,
                                                    const json::Value& object);

} // namespace lumetra::editors::json_edit
