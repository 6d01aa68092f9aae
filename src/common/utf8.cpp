/*
 * Decodes, checks, measures and cuts UTF-8 text by walking it with decode_next, which reports one
 * character or one ill-formed run at a position. The walks advance by at least one byte per step,
 * so they end on any input. They compare the position with the size first, because decode_next
 * reads its lead byte unchecked. Encoding goes the other way through append, which decode_lossy
 * uses for its replacement character.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace lumetra::utf8 {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

} // namespace

Step decode_next(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // The allowed range of the second byte is narrower after some leads: that rules out
  // overlongs (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    // Continuation bytes, C0, C1 and everything from F5 up cannot start a character; the next step
    // resumes one byte later.
    return {0, 1, false};
  }
  // The mask strips the length marker from the lead. For E2 82 AC the length is 3, 0xFF >> 4 is
  // 0x0F and the lead gives 2; the two later bytes add six bits each, making 0x20AC.
  char32_t value = lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) {
      return {0, i, false};
    }
    const std::uint8_t next = byte(pos + i);
    const std::uint8_t min = i == 1 ? low : std::uint8_t{0x80};
    const std::uint8_t max = i == 1 ? high : std::uint8_t{0xBF};
    if (next < min || next > max) {
      // The rejected byte is left out of the length, so it is decoded again as a possible lead: E2
      // 82 41 gives an ill-formed step of 2, then the letter A.
      return {0, i, false};
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, length, true};
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step step = decode_next(text, pos);
    if (!step.valid) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

std::string decode_lossy(std::string_view text) {
  std::string out;
  // A starting size only: one ill-formed byte becomes three bytes of output, so the result can
  // outgrow the input.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step step = decode_next(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      append(out, k_replacement);
    }
    pos += step.length;
  }
  return out;
}

std::optional<std::u32string> to_code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step step = decode_next(text, pos);
    if (!step.valid) {
      return std::nullopt;
    }
    out.push_back(step.code_point);
    pos += step.length;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  const auto put = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  // Replacement comes before the length is chosen, since the new value decides how many bytes are
  // written.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    cp = k_replacement;
  }
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and then A9 (0x80 | 0x29).
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += decode_next(text, pos).length;
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = count_code_points(text);
  // Also guards the unsigned subtraction, which would wrap for a text longer than the width.
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

std::string cut_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) {
    pos += decode_next(text, pos).length;
  }
  return std::string(text.substr(0, pos));
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  // Walking forward keeps the cut on the decoder's own boundaries: stepping back over
  // continuation bytes would also cut before stray ones that belong to no character.
  std::size_t end = 0;
  while (end < text.size()) {
    const Step step = decode_next(text, end);
    // An ill-formed run advances by one byte even when it is longer, so E2 82 cut to one byte
    // keeps E2. The walk stays aligned, because the rest of such a run is continuation bytes,
    // which start no character.
    const std::size_t next = end + (step.valid ? step.length : 1);
    if (next > max_bytes) {
      break;
    }
    end = next;
  }
  return text.substr(0, end);
}

} // namespace lumetra::utf8
