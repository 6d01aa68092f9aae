/*
 * Works out edits to JSON text, comments allowed, as splices (a position, a length to erase and a
 * text to insert), so that what no splice touches stays byte for byte. The positions come from the
 * extents of a parsed json::Value and hold only for the very text it was parsed from. layout_of
 * reads the indent and line break in use, add_member, remove_member and replace_value turn one
 * change into splices, and spliced applies them all in one pass. Nothing is kept between calls, so
 * after applying splices the new text needs parsing again before the next edit.
 */
#include "editors/json_edit.hpp"

#include <algorithm>
#include <optional>

namespace lumetra::editors::json_edit {
namespace {

using njson = nlohmann::json;

bool is_break(char c) {
  return c == '\n' || c == '\r';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Past the blanks and comments from `pos` that belong to its line: at a line break, at the
// first other byte, or at the end. A block comment is skipped whole, wherever it ends.
std::size_t skip_gap(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (is_blank(text[pos])) {
      ++pos;
    } else if (text.substr(pos, 2) == "//") {
      // Stops on the line break and not past it, so callers can still test whether the line ends
      // here.
      return std::min(text.find_first_of("\r\n", pos), text.size());
    } else if (text.substr(pos, 2) == "/*") {
      const std::size_t end = text.find("*/", pos + 2);
      // An unclosed block comment runs to the end of the text.
      pos = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return pos;
    }
  }
  return pos;
}

// Past every blank, line break and comment from `pos`.
std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (true) {
    pos = skip_gap(text, pos);
    // One break character a round: "\r\n" takes two, with an empty gap between them.
    if (pos >= text.size() || !is_break(text[pos])) {
      return pos;
    }
    ++pos;
  }
}

std::size_t line_start(std::string_view text, std::size_t pos) {
  const std::size_t before = text.substr(0, pos).find_last_of("\r\n");
  return before == std::string_view::npos ? 0 : before + 1;
}

// The blanks that start the line of `pos`.
std::string indent_of_line(std::string_view text, std::size_t pos) {
  const std::size_t start = line_start(text, pos);
  std::size_t end = start;
  while (end < text.size() && is_blank(text[end])) {
    ++end;
  }
  return std::string(text.substr(start, end - start));
}

bool starts_its_line(std::string_view text, std::size_t pos) {
  const std::size_t start = line_start(text, pos);
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                     text.begin() + static_cast<std::ptrdiff_t>(pos), is_blank);
}

// Counts "\r\n" as one break of 2, so that an erased or copied line break is never split; 0 when
// `pos` is at no break or at the end.
std::size_t break_length(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) == "\r\n") {
    return 2;
  }
  return pos < text.size() && is_break(text[pos]) ? 1 : 0;
}

bool is_white_space(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return is_blank(c) || is_break(c); });
}

// Where the comma after the value ending at `end` is, if one follows it.
std::optional<std::size_t> comma_after(std::string_view text, std::size_t end) {
  // Comments are stepped over first, so a comma inside one is not taken for the separator.
  const std::size_t at = skip_space(text, end);
  return at < text.size() && text[at] == ',' ? std::optional(at) : std::nullopt;
}

std::string member_text(std::string_view name, const njson& value, std::string_view indent,
                        const Layout& layout, bool over_lines) {
  // The name goes through dump for its quotes and escapes; the replace handler puts U+FFFD for
  // invalid UTF-8, where the default one would throw.
  return njson(std::string(name)).dump(-1, ' ', false, njson::error_handler_t::replace) + ": " +
         written(value, indent, layout, over_lines);
}

// The member [begin, end) (its comma included) taken out: with the line it stands on when it
// has the line to itself, a comment after it on that line included; else with the blanks
// after it.
Splice without_span(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t after = skip_gap(text, end);
  if (starts_its_line(text, begin) && (after == text.size() || is_break(text[after]))) {
    const std::size_t start = line_start(text, begin);
    return {start, after + break_length(text, after) - start, ""};
  }
  // Other text shares the line, so only blanks go along: taking `"a": 1,` out of `{"a": 1, "b":
  // 2}` erases 8 bytes from 1 and leaves `{"b": 2}`.
  std::size_t next = end;
  while (next < text.size() && is_blank(text[next])) {
    ++next;
  }
  return {begin, next - begin, ""};
}

} // namespace

Layout layout_of(std::string_view text, const json::Value& root) {
  Layout layout;
  // The first member that starts its line decides, and the search ends there even when its indent
  // is of no use. An empty indent, or one mixing tabs and spaces, leaves the default unit of
  // Layout.
  for (const json::Member& member : root.members) {
    if (!starts_its_line(text, member.key_extent.begin)) {
      continue;
    }
    const std::string indent = indent_of_line(text, member.key_extent.begin);
    if (!indent.empty() && indent.find_first_not_of(indent.front()) == std::string::npos) {
      layout.unit = indent;
    }
    break;
  }
  if (const std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos) {
    layout.line_break = std::string(text.substr(at, break_length(text, at)));
  }
  return layout;
}

// The splices may come in any order but must not overlap: each position counts in the original
// text, and `splice.at - from` would wrap around if one began inside the erased part of another.
std::string spliced(std::string_view text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.at < b.at; });
  std::string out;
  std::size_t size = text.size();
  for (const Splice& splice : splices) {
    size += splice.insert.size();
  }
  out.reserve(size);
  std::size_t from = 0;
  for (const Splice& splice : splices) {
    out.append(text.substr(from, splice.at - from));
    out.append(splice.insert);
    from = splice.at + splice.erase;
  }
  out.append(text.substr(std::min(from, text.size())));
  return out;
}

// The first line gets no indent, as the caller has already placed it; `indent` is that of the line
// the value starts on, and the closing bracket returns to it. With a unit of two spaces and an
// empty indent, {"a":[1]} over lines puts "a" at 2 spaces, 1 at 4, `]` at 2 and `}` at 0;
// otherwise it gives `{"a": [1]}`.
std::string written(const njson& value, std::string_view indent, const Layout& layout,
                    bool over_lines) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    return value.dump(-1, ' ', false, njson::error_handler_t::replace);
  }
  const std::string inner = std::string(indent) + layout.unit;
  std::string out = object ? "{" : "[";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) {
      out += over_lines ? "," : ", ";
    }
    first = false;
    if (over_lines) {
      out += layout.line_break + inner;
    }
    // The object test must come first: key() throws on an iterator of an array.
    out += object ? member_text(it.key(), *it, inner, layout, over_lines)
                  : written(*it, inner, layout, over_lines);
  }
  if (over_lines) {
    out += layout.line_break + std::string(indent);
  }
  return out + (object ? "}" : "]");
}

// A break anywhere between the brackets counts, also one inside a nested value or a comment.
bool is_over_lines(std::string_view text, const json::Value& value) {
  return text.substr(value.extent.begin, value.extent.end - value.extent.begin)
             .find_first_of("\r\n") != std::string_view::npos;
}

bool holds_only_blanks_beside_members(std::string_view text, const json::Value& object) {
  std::size_t from = object.extent.begin + 1;
  // Captures `from` by reference, so each call checks the stretch from the end of the previous
  // member. Commas pass too, which lets `{"a": 1,}` count as holding nothing else.
  const auto blank_or_commas = [&](std::size_t to) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char c) { return is_blank(c) || is_break(c) || c == ','; });
  };
  for (const json::Member& member : object.members) {
    if (!blank_or_commas(member.key_extent.begin)) {
      return false;
    }
    from = member.value.extent.end;
  }
  return blank_or_commas(object.extent.end - 1);
}

// Adds after the last member and does not look for `name` among the members: a name already there
// would end up twice.
std::vector<Splice> add_member(std::string_view text, const json::Value& object,
                               std::string_view name, const njson& value, const Layout& layout,
                               bool document_over_lines) {
  const bool over = is_over_lines(text, object);
  const std::size_t inside = object.extent.begin + 1;
  const std::size_t close = object.extent.end - 1;
  if (object.members.empty()) {
    if (is_white_space(text.substr(inside, close - inside))) {
      // An empty `{}` says nothing of its own style, so the document's decides: it becomes `{"a":
      // 1}` in a document on one line and is opened over lines in the other case.
      if (!over && !document_over_lines) {
        return {{inside, close - inside, member_text(name, value, "", layout, false)}};
      }
      const std::string indent = indent_of_line(text, object.extent.begin);
      const std::string inner = indent + layout.unit;
      return {{inside, close - inside,
               layout.line_break + inner + member_text(name, value, inner, layout, true) +
                   layout.line_break + indent}};
    }
    // Comments inside: the member goes on a line of its own before the closing bracket, or
    // right before it.
    if (starts_its_line(text, close)) {
      // Inserted at the start of the bracket's line, which keeps the bracket's own indent as it
      // was.
      const std::string inner = indent_of_line(text, close) + layout.unit;
      return {{line_start(text, close), 0,
               inner + member_text(name, value, inner, layout, true) + layout.line_break}};
    }
    return {{close, 0, " " + member_text(name, value, "", layout, false) + " "}};
  }
  const json::Member& last = object.members.back();
  const std::size_t end = last.value.extent.end;
  const std::string indent = indent_of_line(text, last.key_extent.begin);
  const std::string member = member_text(name, value, indent, layout, over);
  if (const auto comma = comma_after(text, end)) {
    // A comma after the last member, as JSON with comments allows: one after ours too.
    const std::size_t after = skip_gap(text, *comma + 1);
    // Goes in at the line break, past a comment on the last member's line, so that comment stays
    // with its member.
    if (over && after < text.size() && is_break(text[after])) {
      return {{after, 0, layout.line_break + indent + member + ","}};
    }
    return {{*comma + 1, 0, (over ? layout.line_break + indent : " ") + member + ","}};
  }
  // The comma has to stand right behind the value, since after a `//` comment it would be part of
  // that comment: `"a": 1 // x` becomes `"a": 1, // x` with the new member on the next line.
  const std::size_t after = skip_gap(text, end);
  if (over && after < text.size() && is_break(text[after])) {
    // After a comment on the last member's line, on a line of its own.
    return {{end, 0, ","}, {after, 0, layout.line_break + indent + member}};
  }
  return {{end, 0, "," + (over ? layout.line_break + indent : " ") + member}};
}

// `index` must be that of a member; at() throws otherwise.
std::vector<Splice> remove_member(std::string_view text, const json::Value& object,
                                  std::size_t index) {
  const json::Member& member = object.members.at(index);
  const std::size_t begin = member.key_extent.begin;
  const std::size_t end = member.value.extent.end;
  const std::optional<std::size_t> comma = comma_after(text, end);
  // With nothing but blanks and commas around the only member, the inside goes whole and `{}` is
  // left, on one line.
  if (object.members.size() == 1 && holds_only_blanks_beside_members(text, object)) {
    const std::size_t inside = object.extent.begin + 1;
    return {{inside, object.extent.end - 1 - inside, ""}};
  }
  // A member with its own comma takes that one along; the first one has no comma before it to
  // take.
  if (comma || index + 1 < object.members.size() || index == 0) {
    return {without_span(text, begin, comma ? *comma + 1 : end)};
  }
  // The last member, without a comma of its own: the comma before it goes, and the lines from
  // the end of the line before to its end.
  const std::size_t before = *comma_after(text, object.members[index - 1].value.extent.end);
  // Two splices keep a comment behind the earlier comma: from `"a": 1, // x` and `"b": 2` on the
  // next line, `"a": 1 // x` remains.
  const std::size_t line_end = skip_gap(text, before + 1);
  if (line_end < begin && is_break(text[line_end])) {
    return {{before, 1, ""}, {line_end, end - line_end, ""}};
  }
  // Both on one line: in `{"a": 1, "b": 2}` the comma is at 7 and the value ends at 15, so 8 bytes
  // go and `{"a": 1}` remains.
  return {{before, end - before, ""}};
}

Splice replace_value(std::string_view text, const json::Value& old, const njson& value,
                     const Layout& layout, bool over_lines) {
  // Indented by the line the old value starts on, so a closing bracket over lines comes back under
  // the start of that line.
  return {old.extent.begin, old.extent.end - old.extent.begin,
          written(value, indent_of_line(text, old.extent.begin), layout, over_lines)};
}

} // namespace lumetra::editors::json_edit
