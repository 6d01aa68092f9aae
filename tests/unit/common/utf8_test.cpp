/*
 * Checks the UTF-8 helpers from both directions: bytes decoded to code points, code points encoded
 * to bytes, and text measured, padded and cut. The decode tests run one table through the strict
 * functions, which reject ill-formed input, and the lossy ones, which put U+FFFD in its place, so
 * that both must agree on where a character ends. The encode tests feed what append writes back
 * into decode_next. The width tests then hold padding and cutting to code points or to bytes, as
 * each function promises. The cases share no state, so their order does not matter.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumetra::utf8 {
namespace {

// U+FFFD as UTF-8.
constexpr std::string_view k_fffd = "\xEF\xBF\xBD";

// Builds the expected text for count ill-formed subparts. A count of 2 gives six bytes, as each
// replacement takes three.
std::string replaced(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += k_fffd;
  }
  return out;
}

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  bool valid;
  std::string lossy; // decode_lossy's result
  std::size_t count; // code points, each ill-formed subpart counting one
};

// The count column follows the rule that a byte which cannot continue the sequence begins a new
// subpart. E0 80 80 counts three, because after E0 the next byte must be A0 to BF, so no byte
// joins another. E2 82 counts one, because both bytes are a correct start of a longer character.
TEST(Utf8Decode, ValidityLossyDecodeAndCount) {
  const DecodeCase cases[] = {
      {"empty", "", true, "", 0},
      {"ascii", "abc", true, "abc", 3},
      {"two bytes", "\xC3\xA9", true, "\xC3\xA9", 1},
      {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC", 1},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 1},
      {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1},
      {"before surrogates U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF", 1},
      {"after surrogates U+E000", "\xEE\x80\x80", true, "\xEE\x80\x80", 1},
      {"NUL is a character", std::string_view("a\0b", 3), true, std::string("a\0b", 3), 3},
      {"overlong 2-byte NUL", "\xC0\x80", false, replaced(2), 2},
      {"overlong 2-byte blank", "\xC0\xA0", false, replaced(2), 2},
      {"overlong C1", "\xC1\xBF", false, replaced(2), 2},
      {"overlong 3-byte", "\xE0\x80\x80", false, replaced(3), 3},
      {"overlong 3-byte U+07FF", "\xE0\x9F\xBF", false, replaced(3), 3},
      {"overlong 4-byte", "\xF0\x80\x80\x80", false, replaced(4), 4},
      {"overlong 4-byte U+FFFF", "\xF0\x8F\xBF\xBF", false, replaced(4), 4},
      {"high surrogate", "\xED\xA0\x80", false, replaced(3), 3},
      {"low surrogate", "\xED\xBF\xBF", false, replaced(3), 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, replaced(4), 4},
      {"lead F5", "\xF5\x80\x80\x80", false, replaced(4), 4},
      {"byte FF", "\xFF", false, replaced(1), 1},
      {"byte FE", "a\xFE", false, "a" + replaced(1), 2},
      {"lone continuation",
       "a\x80"
       "b",
       false, "a" + replaced(1) + "b", 3},
      {"truncated 2 of 3 at end", "\xE2\x82", false, replaced(1), 1},
      {"truncated 3 of 4 at end", "\xF0\x9F\x98", false, replaced(1), 1},
      {"truncated 1 of 2 at end", "x\xC3", false, "x" + replaced(1), 2},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       false, replaced(1) + "A", 2},
      {"truncated before a lead", "\xF0\x9F\xC3\xA9", false, replaced(1) + "\xC3\xA9", 2},
      // The example of the Unicode standard for maximal subparts: 61 F1 80 80 E1 80 C2 62 80
      // 63 80 BF 64 gives a, FFFD, FFFD, FFFD, b, FFFD, c, FFFD, FFFD, d.
      {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d", 10},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << c.name;
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << c.name;
    // Lossy output has to be valid in itself, whatever went in.
    EXPECT_TRUE(is_valid(decode_lossy(c.bytes))) << c.name;
    EXPECT_EQ(count_code_points(c.bytes), c.count) << c.name;
    // Counting before and after the replacement must agree: one ill-formed subpart and the one
    // U+FFFD that stands for it both count one. For F0 9F C3 A9 that is 2 either way.
    EXPECT_EQ(count_code_points(decode_lossy(c.bytes)), c.count) << c.name;
    // The strict conversion gives no partial result: one ill-formed subpart anywhere leaves it
    // empty.
    EXPECT_EQ(to_code_points(c.bytes).has_value(), c.valid) << c.name;
  }
}

// One character of each encoded length, 1 to 4 bytes, in a row: ten bytes must become four code
// points, which shows that the decoder advances by the right length each time.
TEST(Utf8Decode, ToCodePointsOfValidText) {
  EXPECT_EQ(to_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::u32string(U"a\u00E9\u20AC\U0001F600"));
}

// The values sit on both sides of each change of length: 0x7F takes one byte and 0x80 two, 0x7FF
// two and 0x800 three, 0xFFFF three and 0x10000 four. Surrogates and values past 0x10FFFF are
// written as U+FFFD instead of failing.
TEST(Utf8Encode, AppendEncodesEachLengthAndReplacesNonScalars) {
  const struct {
    char32_t code_point;
    std::string_view bytes;
  } cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, k_fffd},
      {0xDFFF, k_fffd},
      {0x110000, k_fffd},
  };
  for (const auto& c : cases) {
    std::string out;
    append(out, c.code_point);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<unsigned>(c.code_point);
  }
}

TEST(Utf8Encode, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are skipped because append writes U+FFFD for them, which would not decode to the
    // same value.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    std::string bytes;
    append(bytes, cp);
    const Step step = decode_next(bytes, 0);
    ASSERT_TRUE(step.valid) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(step.code_point, cp);
    // The length must cover all the bytes written, or a caller stepping through text would land
    // inside a character.
    ASSERT_EQ(step.length, bytes.size());
  }
}

// The width is a minimum in code points. The two bytes of U+00E9 count one, so a width of 3 adds
// two blanks, and text already wider is returned whole.
TEST(Utf8Width, PadRightCountsCodePoints) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("\xC3\xA9", 3), "\xC3\xA9  ");
  EXPECT_EQ(pad_right("\xE2\x9C\x94 ok", 5), "\xE2\x9C\x94 ok ");
  EXPECT_EQ(pad_right("abcdef", 3), "abcdef");
  EXPECT_EQ(pad_right("", 0), "");
  EXPECT_EQ(pad_right("", 2), "  ");
}

// The limit counts code points, so the result may hold more bytes than max: a limit of 1 keeps all
// four bytes of U+1F600.
TEST(Utf8Width, CutCodePointsKeepsWholeCharacters) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"\xE2\x82x", 1, "\xE2\x82"}, // an ill-formed subpart counts as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_code_points(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}

// Here the limit counts bytes, and a cut that falls inside a character moves back to its start.
// With two 3-byte characters and a limit of 5, the cut moves from 5 to 3 and keeps one. The result
// can therefore be empty although the text is not.
TEST(Utf8Width, CutBytesNeverSplitsACharacter) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE2\x82\xAC", 2, ""},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"a\xF0\x9F\x98\x80", 4, "a"},
      // Stray continuation bytes belong to no character and may be cut between.
      {"ab\x80\x80\x80", 4, "ab\x80\x80"},
      {"\x80\x80\x80\x80", 2, "\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_bytes(c.text, c.max), c.want) << c.max;
  }
}

} // namespace
} // namespace lumetra::utf8
