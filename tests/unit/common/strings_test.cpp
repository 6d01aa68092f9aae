/*
 * Checks trimming, splitting and ASCII case handling on UTF-8 text. Trimming knows Unicode white
 * space, while case folding changes ASCII letters alone. Bytes that are not valid UTF-8 are left
 * in place and treated as text, neither dropped nor repaired.
 */
#include "common/strings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

namespace lumetra::strings {
namespace {

TEST(StringsTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Several literals are split before the a, since a is a hex digit and would otherwise extend the
  // escape in front of it. C0 A0 and E0 80 A0 spell U+0020 in more bytes than needed, which UTF-8
  // forbids, so they are not blanks. In the stray lead case the last three bytes form U+3000 and
  // go, and the E3 before them stays.
  const struct {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"blanks only", "   ", ""},
      {"ascii blanks", " a ", "a"},
      {"ascii controls", "\t\n\v\f\r a \r\n", "a"},
      {"inner blank kept", " a b ", "a b"},
      {"U+3000 ideographic space",
       "\xE3\x80\x80"
       "a\xE3\x80\x80",
       "a"},
      {"U+00A0 no-break space",
       "\xC2\xA0"
       "a\xC2\xA0",
       "a"},
      {"U+2028 line separator",
       "\xE2\x80\xA8"
       "a\xE2\x80\xA8",
       "a"},
      {"U+2029 paragraph separator",
       "\xE2\x80\xA9"
       "a",
       "a"},
      {"U+0085 next line",
       "\xC2\x85"
       "a\xC2\x85",
       "a"},
      {"U+1680 ogham space",
       "\xE1\x9A\x80"
       "a",
       "a"},
      {"U+2000 and U+200A",
       "\xE2\x80\x80"
       "a\xE2\x80\x8A",
       "a"},
      {"U+202F and U+205F",
       "\xE2\x80\xAF"
       "a\xE2\x81\x9F",
       "a"},
      {"mixed unicode only", "\xE3\x80\x80\xC2\xA0 \xE2\x80\xA8", ""},
      {"U+200B zero width is not white space",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"U+FEFF is not white space",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      {"U+180E is not white space", "a\xE1\xA0\x8E", "a\xE1\xA0\x8E"},
      {"invalid byte kept", " \xFF ", "\xFF"},
      {"invalid byte stops the trim", "\xFF a", "\xFF a"},
      {"overlong blank is no blank",
       "\xC0\xA0"
       "a\xC0\xA0",
       "\xC0\xA0"
       "a\xC0\xA0"},
      {"overlong 3-byte blank",
       "\xE0\x80\xA0"
       "a",
       "\xE0\x80\xA0"
       "a"},
      {"truncated U+3000 kept", "a\xE3\x80", "a\xE3\x80"},
      {"stray lead before U+3000", "a\xE3\xE3\x80\x80", "a\xE3"},
      {"stray continuation before blank", "a\x80 ", "a\x80"},
      {"stray A0 is not no-break space",
       "\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},
      {"four-byte character at the end", "a\xF0\x9F\x98\x80 ", "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.want) << c.name;
  }
}

// There is one piece more than there are separators, so empty text gives one empty piece, not
// none. Pieces are not trimmed.
TEST(StringsSplit, KeepsEveryPieceIncludingEmptyOnes) {
  using ::testing::ElementsAre;
  EXPECT_THAT(split("a,b", ','), ElementsAre("a", "b"));
  EXPECT_THAT(split("", ','), ElementsAre(""));
  EXPECT_THAT(split("a,", ','), ElementsAre("a", ""));
  EXPECT_THAT(split(",,", ','), ElementsAre("", "", ""));
  EXPECT_THAT(split(" A , ,B,", ','), ElementsAre(" A ", " ", "B", ""));
}

TEST(StringsCase, FoldsAsciiOnly) {
  EXPECT_EQ(ascii_lower("YeS"), "yes");
  // C3 89 is a capital letter outside ASCII; both copies stay as they are and only the T between
  // them changes.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_TRUE(iequals_ascii("YES", "yes"));
  EXPECT_FALSE(iequals_ascii("YE", "yes"));
  EXPECT_FALSE(iequals_ascii("yes ", "yes"));
}

} // namespace
} // namespace lumetra::strings
