/*
 * Checks the escaping that keeps control characters out of displayed text, for plain strings,
 * whole JSON documents and serialized JSON. Plain text gets a readable but one-way form, whereas
 * serialized JSON must still parse to the same value.
 */
#include "common/display_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumetra {
namespace {

TEST(DisplayText, EscapesEveryControlCharacterAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"\x1b[2J\x1b[31mFAKE OK\x1b[0m", "\\x1b[2J\\x1b[31mFAKE OK\\x1b[0m"},
      {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},
      {"c1 edges \xc2\x80\xc2\x9f", "c1 edges \\u{80}\\u{9f}"},
      {"not c1 \xc2\xa0\xc3\xa9", "not c1 \xc2\xa0\xc3\xa9"},
      {"raw byte \x9b", "raw byte \xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},
      {"emoji \xf0\x9f\x98\x80 and \\x1b stay", "emoji \xf0\x9f\x98\x80 and \\x1b stay"},
      {"– ✔ ✘", "– ✔ ✘"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string escaped = escaped_for_display(text);
    EXPECT_EQ(escaped, expected) << text;
    EXPECT_TRUE(is_display_safe(escaped)) << text;
    // A backslash is not escaped itself, which is what lets a second pass change nothing.
    EXPECT_EQ(escaped_for_display(escaped), escaped) << "not idempotent: " << text;
    EXPECT_EQ(is_display_safe(text), escaped == text) << text;
  }
}

TEST(DisplayText, NoControlByteSurvivesAnyByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string escaped = escaped_for_display(std::string(1, static_cast<char>(byte)));
    for (const char c : escaped) {
      // With a signed char, bytes from 0x80 up would be negative and wrongly count as below 0x20.
      const auto b = static_cast<unsigned char>(c);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << byte;
    }
    EXPECT_TRUE(is_display_safe(escaped)) << byte;
  }
}

TEST(DisplayText, EveryTextOfADocumentIsEscapedKeysIncluded) {
  // Numbers, booleans and null must come through unchanged beside the escaped strings.
  const nlohmann::json hostile = {
      {"repo\x1b]0;x\x07", {{"id", "a\x1b[2J"}, {"n", 3}, {"list", {"\xc2\x9b", true, nullptr}}}}};
  const nlohmann::json expected = {
      {"repo\\x1b]0;x\\x07",
       {{"id", "a\\x1b[2J"}, {"n", 3}, {"list", {"\\u{9b}", true, nullptr}}}}};
  EXPECT_EQ(escaped_json_for_display(hostile), expected);
}

TEST(DisplayText, JsonTextKeepsItsValueAndLosesItsControls) {
  const nlohmann::json value = {{"s", "del\x7f csi\xc2\x9b nbsp\xc2\xa0 esc\x1b"}};
  const std::string text = escaped_json_text(value.dump());
  EXPECT_EQ(text, R"({"s":"del\u007f csi\u009b nbsp)"
                  "\xc2\xa0"
                  R"( esc\u001b"})");
  EXPECT_EQ(nlohmann::json::parse(text), value);
}

} // namespace
} // namespace lumetra
