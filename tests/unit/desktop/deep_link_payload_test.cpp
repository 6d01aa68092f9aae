#include "lib/deep_link_payload.hpp"

#include <gtest/gtest.h>

namespace lumetra::desktop_lib {
namespace {

TEST(DeepLinkPayload, OnlyAJsonArrayOfAbsoluteUrlsCounts) {
  for (const char* payload :
       {R"(["lumetra://open"])", R"([])", R"(["lumetra://a", "lumetra://b?x=1#y"])",
        " \t\r\n[\"lumetra:x\"]\n ", R"(["https://lumetra.dev/x"])", R"(["mailto:a@b.c"])"}) {
    EXPECT_TRUE(is_url_list(payload)) << payload;
  }
  for (const char* payload :
       {R"("lumetra://open")", "null", R"({"urls": ["lumetra://open"]})", R"(["/relative"])",
        R"(["relative/path"])", R"([42])", R"(["lumetra://open"] x)", R"(["lumetra://open"],)",
        R"(["1ab://x"])", R"(["http://"])", R"(["://x"])", "", "[", R"(["lum etra://x"])",
        "\xEF\xBB\xBF[]", R"([null])"}) {
    EXPECT_FALSE(is_url_list(payload)) << payload;
  }
}

} // namespace
} // namespace lumetra::desktop_lib
