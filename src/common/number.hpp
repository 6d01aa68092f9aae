#pragma once
// Strict decimal numbers: one optional leading "+", then one or more ASCII digits, nothing
// else (no blanks, no "-", no "0x"), and the value at most `max`.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lumetra::number {

using u128 = unsigned __int128;

[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

template <class T> [[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  const auto value = parse_decimal(text, std::numeric_limits<T>::max());
  if (!value) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

// A port: unsigned 16-bit, 0 included.
[[nodiscard]] inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  return parse_decimal<std::uint16_t>(text);
}

// Plain digits (no sign) into an unsigned 128-bit value; none on overflow or any other byte.
[[nodiscard]] std::optional<u128> parse_digits_u128(std::string_view text);

// The decimal text of an unsigned 128-bit value.
[[nodiscard]] std::string to_string(u128 value);

} // namespace lumetra::number
