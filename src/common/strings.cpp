#include "common/strings.hpp"

#include "common/utf8.hpp"

#include <cstdint>

namespace lumetra::strings {
namespace {

// Length of the well-formed white-space character that starts at `pos`, or 0. Overlong
// forms of a blank (C0 A0) are ill-formed and therefore not white space.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const utf8::Step step = utf8::decode_next(text, pos);
  return step.valid && is_unicode_white_space(step.code_point) ? step.length : 0;
}

bool is_continuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

// Length of the white-space character that ends right before `end`, or 0. A character
// starts at the nearest byte that is no continuation byte: such a byte is never part of an
// earlier sequence, so this agrees with decoding from the front.
std::size_t white_space_before(std::string_view text, std::size_t begin, std::size_t end) {
  constexpr std::size_t k_longest_white_space = 3;
  for (std::size_t length = 1; length <= k_longest_white_space && length <= end - begin; ++length) {
    if (!is_continuation(text[end - length])) {
      return white_space_at(text, end - length) == length ? length : 0;
    }
  }
  return 0;
}

} // namespace

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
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
    const std::size_t n = white_space_before(text, begin, end);
    if (n == 0) {
      break;
    }
    end -= n;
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
