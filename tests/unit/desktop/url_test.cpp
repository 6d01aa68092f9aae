#include "lib/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumetra::desktop_lib {
namespace {

TEST(Url, AbsoluteUrlsOfTheDeepLinkSchemeParseByTheStandardsRules) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"lumetra://open", true},
      {"lumetra://open/repos?x=1#top", true},
      {"LUMETRA://Open", true},
      {"  lumetra://open\n", true},
      {"lume\ttra://op\nen", true},
      {"lumetra:", true},
      {"lumetra:x y", true},
      {"lumetra:/x y", true},
      {"lumetra://", true},
      {"lumetra:///path", true},
      {"lumetra://user:pass@host:8080/p", true},
      {"lumetra://@host", true},
      {"lumetra://a@b@host", true},
      {"lumetra://host:", true},
      {"lumetra://host:00080", true},
      {"lumetra://h%zz%41", true},
      {"lumetra://h\xC3\xA9t\xC3\xA9/\xE2\x80\xAE", true},
      {"lumetra://[::1]:65535/", true},
      {"lumetra://[1:2:3:4:5:6:7:8]", true},
      {"lumetra://[::ffff:192.168.0.1]", true},
      {"lumetra://[1:2:3:4:5:6:1.2.3.4]", true},
      {"lumetra://[1::]", true},
      {"lumetra://x y", false},
      {"lumetra://host:65536", false},
      {"lumetra://host:8o", false},
      {"lumetra://host:1:2", false},
      {"lumetra://:80", false},
      {"lumetra://user@", false},
      {"lumetra://user@:80", false},
      {"lumetra://a<b", false},
      {"lumetra://a^b", false},
      {"lumetra://a|b", false},
      {"lumetra://a\\b", false},
      {"lumetra://a[b", false},
      {"lumetra://a]b", false},
      {"lumetra://[::1", false},
      {"lumetra://[]", false},
      {"lumetra://[:1]", false},
      {"lumetra://[1:2:3:4:5:6:7:8:9]", false},
      {"lumetra://[::1:2:3:4:5:6:7:8]", false},
      {"lumetra://[1::2::3]", false},
      {"lumetra://[12345::]", false},
      {"lumetra://[::1.2.3]", false},
      {"lumetra://[::1.2.3.256]", false},
      {"lumetra://[::01.2.3.4]", false},
      {"lumetra://[1:2:3:4:5:6:7:1.2.3.4]", false},
      {"lumetra://[::1%eth0]", false},
      {std::string("lumetra://a\0b", 13), false},
      {"lumetra", false},
      {"lum etra://x", false},
      {"1lumetra://x", false},
      {"://x", false},
      {"", false},
      {"/relative", false},
      {"https://evil.example/", false},
      {"file:///etc/passwd", false},
      {"lumetrax://open", false},
      {"lumetr://open", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url::is_absolute_url_of(c.text, "lumetra"), c.parses) << c.text;
  }
}

TEST(Url, TheSchemeIsReadAsTheParserReadsIt) {
  EXPECT_EQ(url::with_lower_case_scheme("HTTP://x"), "http://x");
  EXPECT_EQ(url::with_lower_case_scheme(" \x01MailTo:A@B\t.c "), "mailto:A@B.c");
  EXPECT_EQ(url::with_lower_case_scheme("h\nTtPs://X/Y"), "https://X/Y");
  for (const char* text : {"", "http", "1http://x", "ht tp://x", "/x", ":x"}) {
    EXPECT_EQ(url::with_lower_case_scheme(text), std::nullopt) << text;
  }
}

} // namespace
} // namespace lumetra::desktop_lib
