/*
 * Pins down three small text rules of the desktop: which port the environment variable yields,
 * which version strings count as pinned, and how the capability text changes for another port. The
 * port tests set the variable anew for each row and read it back through the library. The
 * capability tests compare the rewritten text with the default one line by line, so a change
 * anywhere else in it shows.
 */
#include "lib/authority.hpp"
#include "lib/ports.hpp"

#include "common/strings.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::desktop_lib {
namespace {

// The desktop's dashboard port follows the program's one rule for port variables, so that the
// dashboard child (`dashboard serve`, which reads the same variable) and the window agree.
TEST(DashboardPort, FollowsTheProgramsRuleForPortVariables) {
  // A plus sign and leading zeros are accepted, but blanks, trailing bytes, zero and anything past
  // 65535 fall back to 8686 as a whole. Nothing is clamped or cut: "65536" gives 8686, not 65535,
  // and "8686x" is refused although its digits match.
  const struct {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 8686},
      {"9000", 9000},
      {"+9000", 9000},
      {"0009000", 9000},
      {"65535", 65535},
      {"1", 1},
      {"0", 8686},
      {"00000", 8686},
      {"", 8686},
      {" 9000", 8686},
      {"9000\n", 8686},
      {"-1", 8686},
      {"65536", 8686},
      {"8686x", 8686},
      {"0x10", 8686},
      {"9000\xFF", 8686},
      {"\xE2\x80\x8B"
       "9000",
       8686},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // An unset variable and one set to the empty string are separate rows, since the environment
    // tells them apart; both must give the default.
    if (c.value) {
      env.set("LUMETRA_DASHBOARD_PORT", *c.value);
    } else {
      env.unset("LUMETRA_DASHBOARD_PORT");
    }
    EXPECT_EQ(dashboard_port(), c.port) << c.value.value_or("<absent>");
  }
}

TEST(PinnedRuntimeVersion, PlainVersionsAreNotPinned) {
  for (const char* version : {"4.7.0", "1.2.3", "0.0.0", "04.07.00", "4.7.12345678901234567890"}) {
    EXPECT_EQ(pinned_runtime_version(version), std::nullopt) << version;
  }
  // Anything but three dotted groups of digits comes back unchanged, so neither the leading blank
  // nor the empty string is trimmed away.
  for (const char* version : {"4.7", "4.7.0.1", "4..0", ".4.7", "4.7.0.", "4.7.0-beta.1",
                              "4.7.0+build5", "4.7.a", "47", " 4.7.0", "v4.7.0", ""}) {
    EXPECT_EQ(pinned_runtime_version(version), std::string(version)) << version;
  }
}

TEST(PortCapability, DefaultPortAddsNothing) {
  EXPECT_EQ(port_capability_text(8686), std::nullopt);
}

TEST(PortCapability, RewritesOnlyTheIdentifierAndTheTwoOrigins) {
  const std::string original(default_capability_text());
  ASSERT_EQ(original.size(), 608u);
  // One, four and five digits make the text shorter, equal or longer than with 8686.
  for (std::uint16_t port : {std::uint16_t{9000}, std::uint16_t{1}, std::uint16_t{65535}}) {
    const auto text = port_capability_text(port);
    ASSERT_TRUE(text);
    const auto before = strings::split(original, '\n');
    const auto after = strings::split(*text, '\n');
    // The loop below indexes both lists by the first one's size, so the test must stop here if
    // they differ.
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      // The text has CR LF line ends, so splitting at the line feed leaves a carriage return on
      // every piece but the last.
      if (i + 1 < after.size()) {
        EXPECT_TRUE(after[i].ends_with('\r')) << i;
      }
      if (before[i] != after[i]) {
        ++changed;
      }
    }
    EXPECT_EQ(changed, 3);
    const std::string p = std::to_string(port);
    EXPECT_NE(text->find("\"identifier\": \"default-port-" + p + "\""), std::string::npos);
    EXPECT_NE(text->find("\"http://127.0.0.1:" + p + "\""), std::string::npos);
    EXPECT_NE(text->find("\"http://localhost:" + p + "\""), std::string::npos);
    // This other identifier must survive, which a rewrite of every "identifier" value would break.
    EXPECT_NE(text->find("\"identifier\": \"shell:allow-execute\""), std::string::npos);
    EXPECT_EQ(text->find("8686"), std::string::npos);
  }
}

} // namespace
} // namespace lumetra::desktop_lib
