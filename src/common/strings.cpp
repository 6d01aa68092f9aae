#include "common/strings.hpp"

#include <cstdint>

namespace lumetra::strings {
namespace {

// Length of the white-space character that starts at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
  };
  const std::uint8_t lead = b(pos);
  if (lead < 0x80) {
    return is_unicode_white_space(lead) ? 1 : 0;
  }
  char32_t cp = 0;
  std::size_t length = 0;
  if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1Fu;
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0Fu;
    length = 3;
  } else {
    return 0; // no white space lies outside the first three bytes' range
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b(pos + i) & 0x3Fu);
  }
  return is_unicode_white_space(cp) ? length : 0;
}

// Start of the UTF-8 character that ends right before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 3 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

} // namespace

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
  case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
  case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    return true;
  default:
    return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) {
      break;
    }
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (start < begin || white_space_at(text, start) != end - start) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

} // namespace lumetra::strings
