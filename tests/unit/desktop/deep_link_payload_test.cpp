/*
 * Checks the two functions that deal with deep-link payloads, which are JSON arrays of lumetra
 * URLs. is_url_list judges a finished payload and is strict: one bad entry refuses it all.
 * deep_link_event_payload builds a payload from forwarded arguments and is selective: it keeps the
 * deep links and drops the rest.
 */
#include "lib/deep_link_payload.hpp"

#include <gtest/gtest.h>

namespace lumetra::desktop_lib {
namespace {

TEST(DeepLinkPayload, OnlyAJsonArrayOfDeepLinksCounts) {
  // An empty list counts, blanks around the array are allowed, and the scheme may be in capitals
  // or stand without the slashes.
  for (const char* payload :
       {R"(["lumetra://open"])", R"([])", R"(["lumetra://a", "lumetra://b?x=1#y"])",
        " \t\r\n[\"lumetra:x\"]\n ", R"(["LUMETRA://open"])"}) {
    EXPECT_TRUE(is_url_list(payload)) << payload;
  }
  // Covers values that are not arrays, broken JSON, a leading byte order mark, entries that are
  // not URLs, and good URLs of other schemes. The last row has a valid deep link beside an https
  // one.
  for (const char* payload : {R"("lumetra://open")",
                              "null",
                              R"({"urls": ["lumetra://open"]})",
                              R"(["/relative"])",
                              R"(["relative/path"])",
                              R"([42])",
                              R"(["lumetra://open"] x)",
                              R"(["lumetra://open"],)",
                              R"(["1ab://x"])",
                              R"(["http://"])",
                              R"(["://x"])",
                              "",
                              "[",
                              R"(["lum etra://x"])",
                              "\xEF\xBB\xBF[]",
                              R"([null])",
                              R"(["https://lumetra.dev/x"])",
                              R"(["mailto:a@b.c"])",
                              R"(["file:///etc/passwd"])",
                              R"(["lumetra://x y"])",
                              R"(["lumetra://open", "https://x/"])"}) {
    EXPECT_FALSE(is_url_list(payload)) << payload;
  }
}

TEST(DeepLinkPayload, TheFacilityRaisesOnlyTheDeepLinksItWasHanded) {
  // raised is empty when no event is to be raised, which differs from raising an empty list: []
  // gives "[]", but a list whose entries are all dropped gives nothing.
  struct Case {
    const char* forwarded;
    std::optional<std::string> raised;
  };
  const Case cases[] = {
      {R"(["lumetra://open/repos?x=1"])", R"(["lumetra://open/repos?x=1"])"},
      {R"([])", "[]"},
      {R"(["--flag", "lumetra://a", "https://evil.example/"])", R"(["lumetra://a"])"},
      {R"(["https://evil.example/"])", std::nullopt},
      {R"(["file:///etc/passwd"])", std::nullopt},
      {R"(["lumetra://x y"])", std::nullopt},
      {R"(["lumetra"])", std::nullopt},
      {R"(["lumetra://[::1"])", std::nullopt},
      {R"([42])", std::nullopt},
      {R"("lumetra://open")", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deep_link_event_payload(c.forwarded), c.raised) << c.forwarded;
  }
}

} // namespace
} // namespace lumetra::desktop_lib
