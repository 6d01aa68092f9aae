/*
 * Checks base64 encoding and decoding against fixed pairs, a sweep of all byte values and a table
 * of texts the decoder must refuse. The refusals compare the full error message, so its wording
 * and offsets are part of what is tested.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumetra {
namespace {

using namespace std::string_literals;

// Both members are std::string so that a row can hold zero bytes; the "s" suffix keeps the
// three-zero row at length 3 where a plain literal would end up empty.
struct RoundTrip {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus bytes that use "+" and "/" and every padding length.
const RoundTrip k_round_trips[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {"\x00\x00\x00"s, "AAAA"},
    {"\xff", "/w=="},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const RoundTrip& c : k_round_trips) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    const auto decoded = base64::decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

// 256 bytes are 85 groups of three and one byte over, so the text also ends in two pads.
TEST(Base64, EncodesEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  const auto decoded = base64::decode(base64::encode(all));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, all);
}

struct Refused {
  const char* text;
  const char* message;
};

// Length is judged before characters, so "Zm9v\n" reports length 5 and not its newline. Trailing
// bits are those the last character before the padding carries beyond the final byte: 'h' is 33,
// binary 100001, and its low four bits are not zero. Offsets count from 0.
const Refused k_refused[] = {
    {"Zg", "base64 length 2 is not a multiple of 4"},
    {"Zm9vY", "base64 length 5 is not a multiple of 4"},
    {"Zh==", "base64 has non-zero trailing bits at offset 1"}, // "Zg==" is canonical
    {"Zm9=", "base64 has non-zero trailing bits at offset 2"}, // "Zm8=" is canonical
    {"Zg=a", "invalid base64 character at offset 2"},          // padding inside
    {"Z===", "invalid base64 character at offset 1"},          // three pads
    {"====", "invalid base64 character at offset 0"},
    {"Zg==Zg==", "invalid base64 character at offset 2"}, // padding in the middle
    {"Zm9v\n", "base64 length 5 is not a multiple of 4"},
    {" Zm9v", "base64 length 5 is not a multiple of 4"},
    {"Zm 9", "invalid base64 character at offset 2"},
    {"-_-_", "invalid base64 character at offset 0"}, // URL-safe alphabet
    {"Zm9\xc3", "invalid base64 character at offset 3"},
};

TEST(Base64, RefusesNonCanonicalText) {
  for (const Refused& c : k_refused) {
    const auto decoded = base64::decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().display(), c.message) << c.text;
  }
}

} // namespace
} // namespace lumetra
