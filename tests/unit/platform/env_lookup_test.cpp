/*
 * Checks how environment variables are read, changed and turned into settings. The low-level half
 * covers single variables, where a value that is not valid UTF-8 reads as absent although the
 * variable is set. The lookup half follows a setting through three steps: a comma-separated list
 * is split into prefixes, each prefix is joined to the setting with an underscore, and the
 * resulting variables are tried in order until one gives a value. Tests put variables in place
 * through a ScopedEnv before each lookup.
 */
#include "platform/env.hpp"
#include "platform/env_lookup.hpp"

#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two spellings of the accented letter make the difference: C3 A9 is its two-byte UTF-8 form,
// while a lone E9 opens a three-byte sequence that never continues. The spaces around the valid
// text must come back untouched.
TEST(EnvGet, EmptyIsAValueAndInvalidUtf8IsAbsent) {
  test::ScopedEnv env;
  env.unset("LUMETRA_TEST_ABSENT");
  env.set("LUMETRA_TEST_EMPTY", "");
  env.set("LUMETRA_TEST_TEXT", " caf\xC3\xA9 ");
  env.set("LUMETRA_TEST_INVALID", "caf\xE9");
  EXPECT_EQ(platform::get_env("LUMETRA_TEST_ABSENT"), std::nullopt);
  EXPECT_EQ(platform::get_env("LUMETRA_TEST_EMPTY"), "");
  EXPECT_EQ(platform::get_env("LUMETRA_TEST_TEXT"), " caf\xC3\xA9 ");
  EXPECT_EQ(platform::get_env("LUMETRA_TEST_INVALID"), std::nullopt);
  EXPECT_FALSE(platform::env_is_set("LUMETRA_TEST_ABSENT"));
  EXPECT_TRUE(platform::env_is_set("LUMETRA_TEST_EMPTY"));
  // env_is_set reports presence alone, so it says true here while get_env gives nullopt for the
  // same variable.
  EXPECT_TRUE(platform::env_is_set("LUMETRA_TEST_INVALID"));
}

TEST(EnvGet, SetAndUnset) {
  test::ScopedEnv env;
  env.unset("LUMETRA_TEST_SET");
  platform::set_env("LUMETRA_TEST_SET", "first");
  platform::set_env("LUMETRA_TEST_SET", "second");
  EXPECT_EQ(platform::get_env("LUMETRA_TEST_SET"), "second");
  platform::unset_env("LUMETRA_TEST_SET");
  EXPECT_FALSE(platform::env_is_set("LUMETRA_TEST_SET"));
}

TEST(EnvPrefixes, SplitTrimmedWithoutEmptyPieces) {
  EXPECT_THAT(env_prefixes(k_env_prefix_list), ElementsAre("LUMETRA_MCP"));
  // Split at the commas this is " A ", " ", "B" and an empty tail; trimming leaves "A", "", "B",
  // "", and the empty pieces are dropped.
  EXPECT_THAT(env_prefixes(" A , ,B,"), ElementsAre("A", "B"));
  EXPECT_THAT(env_prefixes("A,A"), ElementsAre("A", "A"));
  // Trimming covers U+3000 (E3 80 80) and U+00A0 (C2 A0) as well as ASCII blanks. The literal is
  // in two parts because a hex escape takes every hex digit after it, so "\x80A" would swallow the
  // A.
  EXPECT_THAT(env_prefixes("\xE3\x80\x80"
                           "A\xC2\xA0,\tB\n"),
              ElementsAre("A", "B"));
  EXPECT_THAT(env_prefixes(""), IsEmpty());
  EXPECT_THAT(env_prefixes(",,,"), IsEmpty());
  EXPECT_THAT(env_prefixes(" , "), IsEmpty());
}

TEST(EnvPrefixes, NameIsTakenExactly) {
  EXPECT_THAT(env_variable_names(k_env_prefix_list, "MANIFEST_URL"),
              ElementsAre("LUMETRA_MCP_MANIFEST_URL"));
  // The setting name is neither upper-cased nor trimmed, unlike the prefixes: the lower case and
  // the trailing space both reach the variable name.
  EXPECT_THAT(env_variable_names(k_env_prefix_list, "manifest_url "),
              ElementsAre("LUMETRA_MCP_manifest_url "));
  EXPECT_THAT(env_variable_names(" A , ,B,", "X"), ElementsAre("A_X", "B_X"));
}

TEST(EnvSettings, EachSettingHasItsVariable) {
  const struct {
    std::string_view setting;
    const char* variable;
  } cases[] = {
      {setting::manifest_url, "LUMETRA_MCP_MANIFEST_URL"},
      {setting::manifest_sig_url, "LUMETRA_MCP_MANIFEST_SIG_URL"},
      {setting::public_base_url, "LUMETRA_MCP_PUBLIC_BASE_URL"},
      {setting::base_url, "LUMETRA_MCP_BASE_URL"},
      {setting::version, "LUMETRA_MCP_VERSION"},
      {setting::allow_downgrade, "LUMETRA_MCP_ALLOW_DOWNGRADE"},
      {setting::allow_insecure_updates, "LUMETRA_MCP_ALLOW_INSECURE_UPDATES"},
      {setting::auto_update, "LUMETRA_MCP_AUTO_UPDATE"},
      {setting::update_interval_seconds, "LUMETRA_MCP_UPDATE_INTERVAL_SECONDS"},
      {setting::health_timeout_seconds, "LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(env_variable_names(k_env_prefix_list, c.setting), ElementsAre(c.variable));
    test::ScopedEnv env;
    env.set(c.variable, "value of " + std::string(c.setting));
    EXPECT_EQ(env_lookup(c.setting), "value of " + std::string(c.setting)) << c.variable;
    env.unset(c.variable);
    EXPECT_EQ(env_lookup(c.setting), std::nullopt) << c.variable;
  }
}

// The prefix list " LTA , ,LTB," names LTA_SETTING, then LTB_SETTING.
TEST(EnvLookup, FirstPresentValidValueWins) {
  // In the invalid rows, FF can occur nowhere in UTF-8, and C0 A0 is an overlong form of the space
  // character, which a strict decoder must reject too. Both make the search go on to the next
  // variable.
  const struct {
    const char* name;
    std::optional<std::string> a;
    std::optional<std::string> b;
    std::optional<std::string> want;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, std::nullopt},
      {"first wins", "x", "y", "x"},
      {"second when first absent", std::nullopt, "y", "y"},
      {"empty value ends the search", "", "y", ""},
      {"invalid UTF-8 counts as absent", "\xFF", "y", "y"},
      {"invalid UTF-8 alone", "\xC0\xA0", std::nullopt, std::nullopt},
      {"value is not trimmed", " spaced\t", "y", " spaced\t"},
      {"blank value is a value", " ", "y", " "},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // A blank prefix that was not dropped could lead to one of these names, so neither may bring
    // in a value from the environment the tests run in.
    env.unset("SETTING");
    env.unset("_SETTING");
    // An absent value has to unset the variable instead of storing an empty one, because an empty
    // value ends the search and an absent one does not.
    c.a ? env.set("LTA_SETTING", *c.a) : env.unset("LTA_SETTING");
    c.b ? env.set("LTB_SETTING", *c.b) : env.unset("LTB_SETTING");
    EXPECT_EQ(env_lookup_in(" LTA , ,LTB,", "SETTING"), c.want) << c.name;
  }
}

TEST(EnvLookup, BuiltInListReadsOnlyThePrefixedVariable) {
  test::ScopedEnv env;
  // Both names hold values, so a fallback to the bare setting or to an empty prefix would show up
  // as a result other than nullopt.
  env.set("VERSION", "unprefixed");
  env.set("_VERSION", "empty prefix");
  env.unset("LUMETRA_MCP_VERSION");
  EXPECT_EQ(env_lookup("VERSION"), std::nullopt);
  env.set("LUMETRA_MCP_VERSION", "");
  EXPECT_EQ(env_lookup("VERSION"), "");
  env.set("LUMETRA_MCP_VERSION", "\xFF\xFE");
  EXPECT_EQ(env_lookup("VERSION"), std::nullopt);
  EXPECT_EQ(env_lookup_in("", "VERSION"), std::nullopt);
}

TEST(EnvLookup, SwitchIsOnOnlyForOne) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {"1", true},     {std::nullopt, false}, {"", false},   {"0", false},
      {"true", false}, {"yes", false},        {" 1", false}, {"1 ", false},
      {"01", false},   {"+1", false},         {"11", false},
  };
  // The value is compared as text. "01" and "+1" would parse as the number one and " 1" would
  // match after trimming, yet each leaves the switch off.
  for (const auto& c : cases) {
    test::ScopedEnv env;
    c.value ? env.set("LUMETRA_MCP_ALLOW_DOWNGRADE", *c.value)
            : env.unset("LUMETRA_MCP_ALLOW_DOWNGRADE");
    EXPECT_EQ(env_switch_on(setting::allow_downgrade), c.on) << c.value.value_or("(absent)");
  }
}

} // namespace
} // namespace lumetra::platform
