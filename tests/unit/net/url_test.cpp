/*
 * Runs the URL parser over two tables, one of texts it must split into exact parts and one of
 * texts it must refuse with an exact message. The first table also fixes the normal form:
 * lower-case scheme and host, default ports filled in, dot segments resolved. A separate test
 * checks that the text handed back is built from that normal form. A new rule of the parser
 * usually needs a row in one of the tables.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumetra {
namespace {

struct Parsed {
  const char* text;
  const char* scheme;
  const char* host;
  // The port is always a number: 443 for https and 80 for http when the text has none or only a
  // bare colon. Leading zeros are accepted, so ":0443" gives 443.
  std::uint16_t port;
  const char* user;
  const char* password;
  const char* path;
  // The flags record that the mark is there, even with nothing after it: "/x?" sets has_query. A
  // question mark after "#" belongs to the fragment, so "/x#a?b" sets has_fragment alone.
  bool has_query;
  bool has_fragment;
};

const Parsed k_parsed[] = {
    {"https://dl.example.com/lumetra-mcp", "https", "dl.example.com", 443, "", "", "/lumetra-mcp",
     false, false},
    {"HTTPS://DL.Example.COM/A/B", "https", "dl.example.com", 443, "", "", "/A/B", false, false},
    {"http://dl.example.com", "http", "dl.example.com", 80, "", "", "/", false, false},
    {"https://dl.example.com:443/x", "https", "dl.example.com", 443, "", "", "/x", false, false},
    {"https://dl.example.com:8443/x", "https", "dl.example.com", 8443, "", "", "/x", false, false},
    {"https://dl.example.com:/x", "https", "dl.example.com", 443, "", "", "/x", false, false},
    {"https://dl.example.com:0443/x", "https", "dl.example.com", 443, "", "", "/x", false, false},
    {"https://u@dl.example.com/x", "https", "dl.example.com", 443, "u", "", "/x", false, false},
    {"https://u:p@dl.example.com/x", "https", "dl.example.com", 443, "u", "p", "/x", false, false},
    {"https://@dl.example.com/x", "https", "dl.example.com", 443, "", "", "/x", false, false},
    {"https://dl.example.com/x?", "https", "dl.example.com", 443, "", "", "/x", true, false},
    {"https://dl.example.com/x?a=1", "https", "dl.example.com", 443, "", "", "/x", true, false},
    {"https://dl.example.com/x#", "https", "dl.example.com", 443, "", "", "/x", false, true},
    {"https://dl.example.com/x#a?b", "https", "dl.example.com", 443, "", "", "/x", false, true},
    {"https://dl.example.com?#", "https", "dl.example.com", 443, "", "", "/", true, true},
    {"https://dl.example.com/a/./b/../c", "https", "dl.example.com", 443, "", "", "/a/c", false,
     false},
    {"https://dl.example.com/base/1.4.0/a%20b", "https", "dl.example.com", 443, "", "",
     "/base/1.4.0/a%20b", false, false},
    {"https://127.0.0.1:9000/x", "https", "127.0.0.1", 9000, "", "", "/x", false, false},
    {"https://[::1]:9000/x", "https", "[::1]", 9000, "", "", "/x", false, false},
    {"https://[::FFFF:1.2.3.4]/x", "https", "[::ffff:1.2.3.4]", 443, "", "", "/x", false, false},
    {"https://a1.example.com/x", "https", "a1.example.com", 443, "", "", "/x", false, false},
};

TEST(Url, ParsesTheParts) {
  for (const Parsed& c : k_parsed) {
    const auto url = net::parse_url(c.text);
    // The parts can't be read from a failed parse, so this check ends the test. The comparisons
    // after it carry on, and each names its text so that a failing row can be found.
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().display();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->user, c.user) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->has_query, c.has_query) << c.text;
    EXPECT_EQ(url->has_fragment, c.has_fragment) << c.text;
  }
}

TEST(Url, ReassemblesTheText) {
  const auto url = net::parse_url("https://dl.example.com/a/../base/1.0.0/lumetra_mcp");
  ASSERT_TRUE(url.has_value());
  // The text is put together after the path is resolved: "/a/../base" turns into "/base". Code
  // that compares or stores url->text thus sees the same path as url->path.
  EXPECT_EQ(url->text, "https://dl.example.com/base/1.0.0/lumetra_mcp");
}

// One refused text and the whole message it must give. The message is compared in full, so a
// change of wording in the parser needs a change here too.
struct Refused {
  const char* text;
  const char* message;
};

// What browsers would repair or read in another way is refused, not guessed at.
const Refused k_refused[] = {
    {"", "relative URL without a base"},
    {"/base/1.0.0/x", "relative URL without a base"},
    {"dl.example.com/x", "relative URL without a base"},
    {"ftp://dl.example.com/x", "unsupported URL scheme ftp"},
    {"file:///etc/passwd", "unsupported URL scheme file"},
    {"javascript:alert(1)", "unsupported URL scheme javascript"},
    {"https:dl.example.com/x", "URL must have \"//\" and a host after its scheme"},
    {"https:/dl.example.com/x", "URL must have \"//\" and a host after its scheme"},
    {"https:///dl.example.com/x", "URL must have \"//\" and a host after its scheme"},
    {"https://", "bad hostname"},
    {"https://:443/x", "bad hostname"},
    {"https://dl.example.com\\x", "URL contains a character that is not allowed at offset 22"},
    {" https://dl.example.com/x", "URL contains a character that is not allowed at offset 0"},
    {"https://dl.example.com/x\n", "URL contains a character that is not allowed at offset 24"},
    {"https://dl.example.com/a\tb", "URL contains a character that is not allowed at offset 24"},
    {"https://dl.example.com/a b", "URL contains a character that is not allowed at offset 24"},
    {"https://dl.example.com/<x>", "URL contains a character that is not allowed at offset 23"},
    {"https://d\xc3\xa9.example.com/", "URL contains a character that is not allowed at offset 9"},
    {"https://dl%2eexample.com/", "bad hostname"},
    {"https://dl.exa*mple.com/", "bad hostname"},
    {"https://0x7f.0.0.1/x", "IPv4 address must be four decimal numbers"},
    {"https://127.1/x", "IPv4 address must be four decimal numbers"},
    {"https://2130706433/x", "IPv4 address must be four decimal numbers"},
    {"https://127.0.0.01/x", "IPv4 address must be four decimal numbers"},
    {"https://127.0.0.1./x", "IPv4 address must be four decimal numbers"},
    {"https://256.0.0.1/x", "IPv4 address must be four decimal numbers"},
    {"https://example.0x10/x", "IPv4 address must be four decimal numbers"},
    {"https://[fe80::1%25eth0]/x", "IPv6 zone identifiers are not supported"},
    {"https://dl.example.com/base/%2e%2e/x",
     "percent-encoded dots in the URL path are not supported"},
    {"https://dl.example.com/base/.%2E/x",
     "percent-encoded dots in the URL path are not supported"},
    {"https://dl.example.com:99999/x", "port number was not a decimal number between 0 and 65535"},
    {"https://dl.example.com:+443/x", "port number was not a decimal number between 0 and 65535"},
    {"https://dl.example.com:44a/x", "port number was not a decimal number between 0 and 65535"},
};

TEST(Url, RefusesWhatIsNotAPlainAbsoluteUrl) {
  for (const Refused& c : k_refused) {
    const auto url = net::parse_url(c.text);
    // When a text is wrongly accepted, the output shows what it was parsed as. The check also
    // guards the next line, which needs an error to read.
    ASSERT_FALSE(url.has_value()) << c.text << " parsed as " << url->text;
    EXPECT_EQ(url.error().display(), c.message) << c.text;
  }
}

} // namespace
} // namespace lumetra
