/*
 * Converts between decimal text and unsigned integers; the parsers test each digit for overflow
 * before they multiply, so the running value never wraps.
 */
#include "common/number.hpp"

#include <string>

namespace lumetra::number {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rearranged from value * 10 + digit <= max. The first test keeps max - digit from wrapping
    // when max is below 9. With max 65535 and value 6553, digit 5 passes (65530 / 10 is 6553) and
    // digit 6 fails (65529 / 10 is 6552).
    if (digit > max || value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<u128> parse_digits_u128(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const u128 max = ~u128{0};
  u128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<u128>(c - '0');
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string to_string(u128 value) {
  // Zero would skip the loop below and give an empty text.
  if (value == 0) {
    return "0";
  }
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

} // namespace lumetra::number
