// The PCRE2 wrapper: Unicode white space, line anchors that see only line feeds, captures
// and long subjects.

#include "editors/regex.hpp"

#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace lumetra::editors {
namespace {

TEST(Regex, UnicodeWhiteSpaceAndLineFeedLines) {
  const Regex blank_key(R"re((?m)^\s*key:\s*$)re");
  EXPECT_TRUE(blank_key.matches("\u2003key:\u00a0\n"));
  // The multi-line flag lets the match start at the second line; \s* then consumes the carriage
  // return, and $ holds before the line feed.
  EXPECT_TRUE(blank_key.matches("a\nkey:\r\nb")) << "\\s takes the carriage return";
  const Regex line_end(R"re((?m)^key:$)re");
  EXPECT_FALSE(line_end.matches("key:\r\n")) << "a carriage return alone ends no line";
  EXPECT_TRUE(line_end.matches("x\nkey:\ny"));
  // \h takes horizontal white space alone, so unlike \s it cannot cross a line feed.
  const Regex horizontal(R"re(^\h+x$)re");
  EXPECT_TRUE(horizontal.matches("\u00a0\t x"));
  EXPECT_FALSE(horizontal.matches("\n x"));
}

TEST(Regex, CapturesFirstMatchFromTheLeft) {
  const Regex url(R"re(url\s*=\s*"([^"]+)"|(none))re");
  const std::string text = "a\nurl = \"first\"\nurl = \"second\"";
  auto found = url.find(text);
  ASSERT_TRUE(found.has_value() && found->has_value());
  const Match& match = **found;
  EXPECT_EQ(match.group(text, 0), "first");
  // Captures are counted from 0 without the whole match, so index 1 is the "none" alternative. It
  // took no part, which groups shows as no value and group() as empty text.
  EXPECT_FALSE(match.groups[1].has_value());
  EXPECT_EQ(match.group(text, 1), "");
  auto next = url.find(text, match.whole.end);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->group(text, 0), "second");
  // A start beyond the end gives a successful search without a match, not an error.
  auto past = url.find(text, text.size() + 1);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
}

TEST(Regex, LongSubjectsAndInvalidUtf8) {
  const Regex lazy(R"re(\[start\][\s\S]*?end)re");
  // 8 << 20 is 8,388,608 blanks, which the lazy quantifier has to step through before it reaches
  // "end".
  const std::string long_text = "[start]" + std::string(8 << 20, ' ') + "end";
  EXPECT_TRUE(lazy.matches(long_text));
  EXPECT_THAT(lazy.find("[start]\xff end"), test::failed_with(::testing::HasSubstr("UTF-8")));
  // find reports the invalid byte as an error, while matches can just answer false.
  EXPECT_FALSE(lazy.matches("[start]\xff end"));
}

} // namespace
} // namespace lumetra::editors
