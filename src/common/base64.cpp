/*
 * Converts between bytes and Base64 text through one alphabet, from which the reverse table is
 * built at compile time, so the two directions cannot disagree. Encoding takes three bytes at a
 * time and pads what remains; decoding shifts six bits in per character and takes a byte out
 * whenever eight are ready. Decoding stops at the first fault and returns an error instead of
 * partial bytes.
 */
#include "common/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace lumetra::base64 {
namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t k_invalid = 0xFF;

// Characters outside the alphabet, "=" included, keep 0xFF, which no real value reaches since
// those end at 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(k_invalid);
  for (std::size_t i = 0; i < k_alphabet.size(); ++i) {
    table[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> k_decode = make_decode_table();

} // namespace

std::string encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte from 0x80 up would be
    // sign-extended and overwrite its neighbours' bits.
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    text.push_back(k_alphabet[group >> 18 & 0x3F]);
    text.push_back(k_alphabet[group >> 12 & 0x3F]);
    text.push_back(k_alphabet[group >> 6 & 0x3F]);
    text.push_back(k_alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) {
    return text;
  }
  // Missing bytes count as zero bits. The single byte "M" (0x4D) gives the values 19 and 16, so
  // the text is "TQ==".
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) {
    group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  }
  text.push_back(k_alphabet[group >> 18 & 0x3F]);
  text.push_back(k_alphabet[group >> 12 & 0x3F]);
  text.push_back(rest == 2 ? k_alphabet[group >> 6 & 0x3F] : '=');
  text.push_back('=');
  return text;
}

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail(fmt::format("base64 length {} is not a multiple of 4", text.size()));
  }
  std::size_t padding = 0;
  // A text that is not empty has at least four characters here, so looking at the last but one is
  // in range. An "=" further forward stays in the data and is refused as an invalid character.
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_end = text.size() - padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const std::uint8_t value = k_decode[static_cast<unsigned char>(text[i])];
    if (value == k_invalid) {
      return fail(fmt::format("invalid base64 character at offset {}", i));
    }
    // At most 6 bits are pending before a shift and 12 after it, so the mask drops only bits
    // already written out.
    bits = (bits << 6 | value) & 0xFFFFFF;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>(bits >> bit_count & 0xFF));
    }
  }
  // With one "=" two bits are left over, with two "=" four; an encoder always leaves them 0.
  if (bit_count > 0 && (bits & ((1U << bit_count) - 1)) != 0) {
    // "TR==" ends here: R is 17, binary 010001, whose low four bits are not zero, and the offset
    // named is 1.
    return fail(fmt::format("base64 has non-zero trailing bits at offset {}", data_end - 1));
  }
  return bytes;
}

} // namespace lumetra::base64
