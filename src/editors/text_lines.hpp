#pragma once
// Lines of a configuration text, for edits that must keep every other line byte for byte.

#include "editors/regex.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::editors {

// One line: [begin, content_end) is its text without the line break, [content_end, end) the
// break itself (empty on a last line without one). A break is "\n", "\r\n" or a carriage
// return alone, as YAML reads them; no line's text holds a carriage return, so an edit that
// adds a line feed after a lone one cannot change how the lines before it are read.
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
};

class TextLines {
public:
  explicit TextLines(std::string_view text);

  [[nodiscard]] std::size_t size() const { return m_lines.size(); }
  [[nodiscard]] const Line& operator[](std::size_t index) const { return m_lines[index]; }
  // The text of a line without its break.
  [[nodiscard]] std::string_view content(std::size_t index) const;
  // Leading blanks (spaces) of a line.
  [[nodiscard]] std::size_t indent(std::size_t index) const;
  // Only blanks, tabs or nothing.
  [[nodiscard]] bool is_blank(std::size_t index) const;
  // The first character that is not a blank or tab is "#".
  [[nodiscard]] bool is_comment(std::size_t index) const;
  // The next line at or after `from` that is neither blank nor a comment; size() when none.
  [[nodiscard]] std::size_t next_content(std::size_t from) const;
  // The line break the file uses: that of its first line, "\n" when it has none.
  [[nodiscard]] std::string_view line_break() const;

  // Whether the text ends with a line break (or is empty).
  [[nodiscard]] bool ends_with_break() const;

  // The text without the lines [first, last) of each range, in any order; ranges may overlap.
  [[nodiscard]] std::string without(std::vector<std::pair<std::size_t, std::size_t>> ranges) const;

private:
  std::string_view m_text;
  std::vector<Line> m_lines;
};

// `count` spaces.
[[nodiscard]] std::string blanks(std::size_t count);

// The lines whose text matches `pattern`, looking only at lines that contain `needle`; the
// first of them.
[[nodiscard]] std::vector<std::size_t> matching_lines(const TextLines& lines, const Regex& pattern,
                                                      std::string_view needle);
[[nodiscard]] std::optional<std::size_t>
first_matching_line(const TextLines& lines, const Regex& pattern, std::string_view needle);

// The end (one past the last content line) of the block that starts at `start` and holds
// the following lines indented deeper than `column`. Blank lines and comments inside stay
// with it, whatever their indentation (YAML reads a comment line as nothing); those after it
// do not.
[[nodiscard]] std::size_t indented_block_end(const TextLines& lines, std::size_t start,
                                             std::size_t column);

// The text with `inserted` put at the end of line `line`'s text, before its break.
[[nodiscard]] std::string insert_after(std::string_view text, const TextLines& lines,
                                       std::size_t line, std::string_view inserted);
// The text with `block` appended on a line of its own.
[[nodiscard]] std::string append_block(std::string_view text, const TextLines& lines,
                                       std::string_view block);

} // namespace lumetra::editors
