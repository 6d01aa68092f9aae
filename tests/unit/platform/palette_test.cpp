/*
 * Checks that each styling method in the table puts its escape sequence before the text and one
 * reset after it when the palette is on, and returns the text unchanged when it is off. The table
 * pairs a member pointer with its expected sequence, so the first two tests run the same checks on
 * every row, while the later ones pin exact bytes and text that already holds escapes.
 */
#include "platform/palette.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumetra::platform::terminal {
namespace {

using Method = std::string (Palette::*)(std::string_view) const;

struct ColorCase {
  const char* name;
  Method method;
  std::string_view sequence; // what comes before the text
};

// The methods in the order they stand in the module.
constexpr ColorCase k_colors[] = {
    {"dim", &Palette::dim, "\x1b[2m"},          {"red", &Palette::red, "\x1b[31m"},
    {"bold", &Palette::bold, "\x1b[1m"},        {"cyan", &Palette::cyan, "\x1b[36m"},
    {"green", &Palette::green, "\x1b[32m"},     {"yellow", &Palette::yellow, "\x1b[33m"},
    {"magenta", &Palette::magenta, "\x1b[35m"},
};

TEST(Palette, WrapsInTheSgrCodeWhenOn) {
  const Palette on(true);
  for (const ColorCase& c : k_colors) {
    EXPECT_EQ((on.*c.method)("x"), std::string(c.sequence) + "x\x1b[0m") << c.name;
    // Empty text is no special case: the sequence and the reset still come out.
    EXPECT_EQ((on.*c.method)(""), std::string(c.sequence) + "\x1b[0m") << c.name;
  }
}

TEST(Palette, HandsTheTextBackWhenOff) {
  const Palette off(false);
  for (const ColorCase& c : k_colors) {
    EXPECT_EQ((off.*c.method)("x"), "x") << c.name;
    EXPECT_EQ((off.*c.method)("\x1b[1mbold\x1b[0m"), "\x1b[1mbold\x1b[0m") << c.name;
  }
}

TEST(Palette, RedOfOneLetterIsNineBytesAroundIt) {
  EXPECT_EQ(Palette(true).red("x"), std::string_view("\x1b[31mx\x1b[0m"));
  // Five bytes of colour sequence, one of text and four of reset make ten.
  EXPECT_EQ(Palette(true).red("x").size(), 10u);
  EXPECT_EQ(Palette(false).red("x"), "x");
}

TEST(Palette, TextIsNeitherEscapedNorExamined) {
  const Palette on(true);
  // The reset inside the text is kept, so the result ends with two.
  EXPECT_EQ(on.green("\x1b[31mred\x1b[0m"), "\x1b[32m\x1b[31mred\x1b[0m\x1b[0m");
  EXPECT_EQ(on.bold("\xE2\x9C\x94 %s {}"), "\x1b[1m\xE2\x9C\x94 %s {}\x1b[0m");
  EXPECT_TRUE(on.enabled());
  EXPECT_FALSE(Palette(false).enabled());
}

} // namespace
} // namespace lumetra::platform::terminal
