#include "lib/authority.hpp"
#include "lib/ports.hpp"

#include "common/strings.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::desktop_lib {
namespace {

TEST(EnvPort, FallsBackForEveryMalformedValue) {
  const std::vector<std::optional<std::string>> defaults = {
      std::nullopt,
      "",
      "   ",
      "+",
      "-",
      "0",
      "00000",
      "+0",
      "-1",
      "65536",
      "99999",
      "86 86",
      "8686x",
      "++8686",
      "\xEF\xBC\x99\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90",
      "\xE2\x80\x8B"
      "9000",
      "9000\xFF",
      "9.0",
      "9_000",
      "0x10"};
  for (const auto& value : defaults) {
    EXPECT_EQ(port_from_value(value, 8686), 8686) << value.value_or("<absent>");
  }
}

TEST(EnvPort, ReadsDecimalPortsWithSignZerosAndWhiteSpace) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {{"9000", 9000},
                                                                    {"+9000", 9000},
                                                                    {"0009000", 9000},
                                                                    {"0000000000009000", 9000},
                                                                    {"9000\n", 9000},
                                                                    {"\t9000 ", 9000},
                                                                    {"\xE3\x80\x80"
                                                                     "9000\xC2\xA0",
                                                                     9000},
                                                                    {"65535", 65535},
                                                                    {"0065535", 65535},
                                                                    {"1", 1},
                                                                    {"+00001", 1}};
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(port_from_value(value, 8686), port) << value;
  }
}

TEST(EnvPort, ReadsTheEnvironmentOnceAndIndependently) {
  test::ScopedEnv env;
  env.set("LUMETRA_DASHBOARD_PORT", "bogus");
  env.set("LUMETRA_PORT", "+08585");
  env.set("LUMETRA_TEST_BAD_UTF8", "90\xFF");
  EXPECT_EQ(env_port("LUMETRA_DASHBOARD_PORT", DEFAULT_DASHBOARD_PORT), 8686);
  EXPECT_EQ(env_port("LUMETRA_PORT", DEFAULT_SERVICE_PORT), 8585);
  EXPECT_EQ(env_port("LUMETRA_TEST_BAD_UTF8", 7), 7);
  env.unset("LUMETRA_PORT");
  EXPECT_EQ(env_port("LUMETRA_PORT", DEFAULT_SERVICE_PORT), 8585);
}

TEST(PinnedRuntimeVersion, PlainVersionsAreNotPinned) {
  for (const char* version : {"4.7.0", "1.2.3", "0.0.0", "04.07.00", "4.7.12345678901234567890"}) {
    EXPECT_EQ(pinned_runtime_version(version), std::nullopt) << version;
  }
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
  for (std::uint16_t port : {std::uint16_t{9000}, std::uint16_t{1}, std::uint16_t{65535}}) {
    const auto text = port_capability_text(port);
    ASSERT_TRUE(text);
    const auto before = strings::split(original, '\n');
    const auto after = strings::split(*text, '\n');
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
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
    EXPECT_NE(text->find("\"identifier\": \"shell:allow-execute\""), std::string::npos);
    EXPECT_EQ(text->find("8686"), std::string::npos);
  }
}

} // namespace
} // namespace lumetra::desktop_lib
