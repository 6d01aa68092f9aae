#include "editors/text_lines.hpp"

namespace lumetra::editors {

TextLines::TextLines(std::string_view text) : m_text(text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t brk = text.find_first_of("\r\n", begin);
    Line line;
    line.begin = begin;
    if (brk == std::string_view::npos) {
      line.content_end = line.end = text.size();
    } else {
      line.content_end = brk;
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

std::string
TextLines::without(const std::vector<std::pair<std::size_t, std::size_t>>& ranges) const {
  std::string out;
  out.reserve(m_text.size());
  std::size_t kept_from = 0; // byte offset
  for (const auto& [first, last] : ranges) {
    if (first >= last || first >= size()) {
      continue;
    }
    out.append(m_text.substr(kept_from, m_lines[first].begin - kept_from));
    kept_from = m_lines[last - 1].end;
  }
  out.append(m_text.substr(kept_from));
  return out;
}

std::string blanks(std::size_t count) {
  return std::string(count, ' ');
}

} // namespace lumetra::editors
