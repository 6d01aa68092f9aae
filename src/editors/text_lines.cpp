/*
 * Splits a text into byte ranges and builds edited copies from the slices between them. The lines
 * adjoin and cover the whole text, which lets without and insert_after copy everything else
 * unchanged. TextLines keeps only a view, so the text must outlive it, and after an edit the
 * result needs a TextLines of its own. Line indexes are not checked against size() by content,
 * indent or the tests built on them.
 */
#include "editors/text_lines.hpp"

#include <algorithm>

namespace lumetra::editors {

TextLines::TextLines(std::string_view text) : m_text(text) {
  std::size_t begin = 0;
  // A break at the end starts no further line: "a\n" is one line, and an empty text has none.
  while (begin < text.size()) {
    const std::size_t brk = text.find_first_of("\r\n", begin);
    Line line;
    line.begin = begin;
    if (brk == std::string_view::npos) {
      line.content_end = line.end = text.size();
    } else {
      line.content_end = brk;
      // In "a\r\nb" the break at 1 ends at 3; a carriage return followed by anything else, or by
      // the end of the text, is a break of one byte.
      line.end = text.compare(brk, 2, "\r\n") == 0 ? brk + 2 : brk + 1;
    }
    m_lines.push_back(line);
    begin = line.end;
  }
}

std::string_view TextLines::content(std::size_t index) const {
  const Line& line = m_lines[index];
  return m_text.substr(line.begin, line.content_end - line.begin);
}

std::size_t TextLines::indent(std::size_t index) const {
  const std::string_view text = content(index);
  const std::size_t first = text.find_first_not_of(' ');
  // A line of spaces alone is indented by its full length; a tab ends the count.
  return first == std::string_view::npos ? text.size() : first;
}

bool TextLines::is_blank(std::size_t index) const {
  return content(index).find_first_not_of(" \t") == std::string_view::npos;
}

bool TextLines::is_comment(std::size_t index) const {
  const std::string_view text = content(index);
  const std::size_t first = text.find_first_not_of(" \t");
  return first != std::string_view::npos && text[first] == '#';
}

std::size_t TextLines::next_content(std::size_t from) const {
  while (from < size() && (is_blank(from) || is_comment(from))) {
    ++from;
  }
  return from;
}

std::string_view TextLines::line_break() const {
  if (m_lines.empty() || m_lines[0].end == m_lines[0].content_end) {
    return "\n";
  }
  return m_text.substr(m_lines[0].content_end, m_lines[0].end - m_lines[0].content_end);
}

bool TextLines::ends_with_break() const {
  return m_lines.empty() || m_lines.back().end != m_lines.back().content_end;
}

std::string TextLines::without(std::vector<std::pair<std::size_t, std::size_t>> ranges) const {
  // Ordered by first line, the ranges can be cut in one forward pass.
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(m_text.size());
  std::size_t kept_from = 0; // byte offset
  for (auto [first, last] : ranges) {
    last = std::min(last, size());
    if (first >= last) {
      continue;
    }
    const std::size_t begin = m_lines[first].begin;
    if (begin > kept_from) {
      out.append(m_text.substr(kept_from, begin - kept_from));
    }
    // The larger end is kept so that a range inside an earlier one, such as [1, 2) after [0, 5),
    // does not bring removed lines back.
    kept_from = std::max(kept_from, m_lines[last - 1].end);
  }
  out.append(m_text.substr(kept_from));
  return out;
}

std::string blanks(std::size_t count) {
  return std::string(count, ' ');
}

std::vector<std::size_t> matching_lines(const TextLines& lines, const Regex& pattern,
                                        std::string_view needle) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines.content(i);
    // The plain search spares most lines the regex, so needle must be text that every wanted match
    // contains; an empty one lets all lines through.
    if (line.find(needle) != std::string_view::npos && pattern.matches(line)) {
      found.push_back(i);
    }
  }
  return found;
}

std::optional<std::size_t> first_matching_line(const TextLines& lines, const Regex& pattern,
                                               std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines.content(i);
    if (line.find(needle) != std::string_view::npos && pattern.matches(line)) {
      return i;
    }
  }
  return std::nullopt;
}

std::size_t indented_block_end(const TextLines& lines, std::size_t start, std::size_t column) {
  // Only content lines move last, so blanks and comments count once deeper content follows them.
  // For "a:", "  b", "", "d" with column 0, last stops at 1 and the result is 2.
  std::size_t last = start;
  for (std::size_t j = start + 1; j < lines.size(); ++j) {
    if (lines.is_blank(j) || lines.is_comment(j)) {
      continue;
    }
    if (lines.indent(j) <= column) {
      break;
    }
    last = j;
  }
  return last + 1;
}

std::string insert_after(std::string_view text, const TextLines& lines, std::size_t line,
                         std::string_view inserted) {
  // The offset comes from lines, so text must be the one they were built from.
  const std::size_t at = lines[line].content_end;
  std::string out;
  out.reserve(text.size() + inserted.size());
  out.append(text.substr(0, at)).append(inserted).append(text.substr(at));
  return out;
}

std::string append_block(std::string_view text, const TextLines& lines, std::string_view block) {
  std::string out(text);
  // Without this the block would join an unfinished last line; a break at the block's own end is
  // up to the caller.
  if (!lines.ends_with_break()) {
    out += lines.line_break();
  }
  out += block;
  return out;
}

} // namespace lumetra::editors
