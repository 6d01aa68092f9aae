/*
 * Checks the decimal parsers at the edges of their ranges and the conversion of 128-bit numbers to
 * text. Refused input gives an empty optional, not a partial or clamped value, so the checks
 * compare whole optionals. The three tests share no state.
 */
#include "common/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lumetra::number {
namespace {

TEST(NumberParse, PortRules) {
  // One leading plus is accepted, a minus is not, even for zero. Leading zeros add length but no
  // value, so a long text can still be in range.
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"+0", 0},
      {"65535", 65535},
      {"08080", 8080}, // leading zeros are digits like any other
      {"000000000000000000000000001", 1},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"80\n", std::nullopt},
      {"0x1F", std::nullopt},
      {"1e3", std::nullopt},
      {"8_080", std::nullopt},
      {"\xD9\xA1", std::nullopt}, // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(NumberParse, RangeIsChecked) {
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967296"), std::nullopt);
  // The second argument is the largest value accepted, itself included. 10 is refused with a bound
  // of 5 although its first digit alone would pass.
  EXPECT_EQ(parse_decimal("5", 5), 5u);
  EXPECT_EQ(parse_decimal("6", 5), std::nullopt);
  EXPECT_EQ(parse_decimal("10", 5), std::nullopt);
  EXPECT_EQ(parse_decimal("0", 0), 0u);
  EXPECT_EQ(parse_decimal("1", 0), std::nullopt);
}

TEST(NumberU128, DigitsAndText) {
  // All bits set is the largest 128-bit value, so the text that is one higher must be refused.
  const u128 max = ~u128{0};
  EXPECT_EQ(parse_digits_u128("0"), u128{0});
  EXPECT_EQ(parse_digits_u128("340282366920938463463374607431768211455"), max);
  EXPECT_EQ(parse_digits_u128("340282366920938463463374607431768211456"), std::nullopt);
  EXPECT_EQ(parse_digits_u128(""), std::nullopt);
  EXPECT_EQ(parse_digits_u128("+1"), std::nullopt);
  EXPECT_EQ(parse_digits_u128("1 "), std::nullopt);
  EXPECT_EQ(to_string(u128{0}), "0");
  EXPECT_EQ(to_string(u128{1700000000000}), "1700000000000");
  EXPECT_EQ(to_string(max), "340282366920938463463374607431768211455");
}

} // namespace
} // namespace lumetra::number
