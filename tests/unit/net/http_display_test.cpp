// What a server sends (a Location header, a scheme) appears in the client's errors with its
// control characters escaped: the message is safe to print and to store as it is.
#include "net/http_client.hpp"

#include "support/release_host.hpp"
#include "support/temp_dir.hpp"

#include "common/display_text.hpp"

#include <gtest/gtest.h>

namespace lumetra::net {
namespace {

using test::HostBehaviour;

class HttpDisplayTest : public test::TempDirTest {
protected:
  test::ReleaseHost m_host{m_temp.path()};
};

TEST_F(HttpDisplayTest, HostileRedirectTargetsAreEscapedInTheMessage) {
  struct Case {
    std::string location;
    std::string shown;
  };
  const Case cases[] = {
      {"http://x\x1b[2J\x1b[31mFAKE OK\x1b[0m/",
       "invalid redirect location \"http://x\\x1b[2J\\x1b[31mFAKE OK\\x1b[0m/\""},
      {"http://x:1\xc2\x9b/", "invalid redirect location \"http://x:1\\u{9b}/\""},
      {"gopher\x7f://x/", "invalid redirect location \"gopher\\x7f://x/\""},
  };
  for (const Case& c : cases) {
    m_host.set_behaviour("/hop", HostBehaviour{.redirect_to = c.location});
    const auto response = http_get(HttpRequest{.url = m_host.url("/hop")});
    ASSERT_FALSE(response.has_value()) << c.location;
    const std::string message = response.error().display();
    EXPECT_TRUE(is_display_safe(message)) << message;
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
  }
}

} // namespace
} // namespace lumetra::net
