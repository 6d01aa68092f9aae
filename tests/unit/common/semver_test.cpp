/*
 * Covers parsing, printing and ordering of semantic version numbers. Accepted texts go through the
 * helper parsed, and the ordering tests compare the versions it returns; refused texts go to
 * semver::parse directly, so that the exact message can be checked. Build metadata takes part in
 * the ordering and in equality here, although the Semantic Versioning rules leave it out of
 * precedence.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra {
namespace {

// Records a failure but does not stop the test: a bad text gives a default Version and the caller
// goes on. The message after EXPECT_TRUE is built only when the check fails, so error() is read
// only when there is one.
semver::Version parsed(const std::string& text) {
  auto version = semver::parse(text);
  EXPECT_TRUE(version.has_value()) << text << ": " << version.error().display();
  return version.value_or(semver::Version{});
}

TEST(Semver, ParsesAndPrintsBack) {
  // The last two have a lone hyphen as a whole identifier, which is legal. 0A may begin with a
  // zero because it is not purely numeric.
  const char* texts[] = {"0.0.0",
                         "4.7.0",
                         "1.2.3-rc.1",
                         "1.2.3+build.5",
                         "1.2.3-alpha-1.0+001.sha-x",
                         "18446744073709551615.0.0",
                         "1.0.0-0A.is.legal",
                         "1.0.0--",
                         "1.0.0+-"};
  for (const char* text : texts) {
    EXPECT_EQ(parsed(text).to_string(), text);
  }
  const semver::Version v = parsed("1.2.3-rc.1+b.2");
  EXPECT_EQ(v.major, 1U);
  EXPECT_EQ(v.minor, 2U);
  EXPECT_EQ(v.patch, 3U);
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"b", "2"}));
}

struct Refused {
  const char* text;
  const char* message;
};

// The wording tells where parsing stood: "while parsing" a number means that no digit of it had
// been read, and "after" means that the number was complete and something wrong followed.
const Refused k_refused[] = {
    {"", "empty string, expected a semver version"},
    {"v4.7.0", "unexpected character 'v' while parsing major version number"},
    {"4.7", "unexpected end of input after minor version number"},
    {"4", "unexpected end of input after major version number"},
    {"4.7.", "unexpected end of input while parsing patch version number"},
    {"4.7.0.1", "unexpected character '.' after patch version number"},
    {" 4.7.0", "unexpected character ' ' while parsing major version number"},
    {"4.7.0 ", "unexpected character ' ' after patch version number"},
    {"04.7.0", "invalid leading zero in major version number"},
    {"4.07.0", "invalid leading zero in minor version number"},
    {"4.7.00", "invalid leading zero in patch version number"},
    {"18446744073709551616.0.0", "value of major version number exceeds 64 bits"},
    {"4.7.0-", "empty identifier segment in pre-release"},
    {"4.7.0-rc..1", "empty identifier segment in pre-release"},
    {"4.7.0-rc.01", "invalid leading zero in pre-release identifier"},
    {"4.7.0-rc_1", "unexpected character '_' in pre-release"},
    {"4.7.0+", "empty identifier segment in build metadata"},
    {"4.7.0+a+b", "unexpected character '+' in build metadata"},
    {"4.7.0+a.", "empty identifier segment in build metadata"},
    {"-4.7.0", "unexpected character '-' while parsing major version number"},
    {"+4.7.0", "unexpected character '+' while parsing major version number"},
    // A message shows a character whole, never part of one, and stays on one line.
    {"\xc3\xa9.7.0", "unexpected character '\xc3\xa9' while parsing major version number"},
    {"4.7.0-rc\xc3\xa9", "unexpected character '\xc3\xa9' in pre-release"},
    {"4.7.\xff", "unexpected byte 0xff while parsing patch version number"},
    {"4.7.0\n", "unexpected character U+000A after patch version number"},
};

TEST(Semver, RefusesWhatIsNotSemver) {
  for (const Refused& c : k_refused) {
    const auto version = semver::parse(c.text);
    ASSERT_FALSE(version.has_value()) << c.text;
    EXPECT_EQ(version.error().display(), c.message) << c.text;
  }
}

TEST(Semver, NamesControlCharactersByCodePoint) {
  // Control characters appear as code points, while U+00A0 is not a control and is shown as
  // itself. One literal is split after \x9b because the 2 would otherwise be read as part of the
  // hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"1.0.0-a\x1b[2J", "unexpected character U+001B in pre-release"},
      {"1.0.0-a\x7f", "unexpected character U+007F in pre-release"},
      {"1.0.0-a\xc2\x9b"
       "2J",
       "unexpected character U+009B in pre-release"},
      {"1.0.0-a\xc2\xa0", "unexpected character '\xc2\xa0' in pre-release"},
  };
  for (const auto& [text, message] : cases) {
    const auto version = semver::parse(text);
    ASSERT_FALSE(version.has_value()) << text;
    EXPECT_EQ(version.error().display(), message) << text;
  }
}

// Zeros are kept as written here, whereas a numeric pre-release identifier such as 01 is refused.
TEST(Semver, BuildMetadataMayHaveLeadingZeros) {
  EXPECT_EQ(parsed("1.0.0+007").to_string(), "1.0.0+007");
}

// Each version ranks strictly below the next one.
const char* const k_ascending[] = {
    "0.0.0",
    "0.0.1",
    "0.1.0",
    "1.0.0-0",
    "1.0.0-2",
    "1.0.0-10",                      // numeric identifiers by value
    "1.0.0-99999999999999999999999", // beyond 64 bits still by value
    "1.0.0-alpha",                   // numeric below alphanumeric
    "1.0.0-alpha.1",                 // a prefix below the longer list
    "1.0.0-alpha.beta",
    "1.0.0-beta",
    "1.0.0-beta.2",
    "1.0.0-beta.11",
    "1.0.0-rc.1",
    "1.0.0",    // a release above its pre-releases
    "1.0.0+1",  // build metadata above none
    "1.0.0+01", // equal value: fewer digits first
    "1.0.0+2",
    "1.0.0+a",
    "1.0.0+a.b",
    "1.0.0+b",
    "1.2.0",
    "1.10.0", // numbers, not text
    "2.0.0-rc.1+zzz",
    "2.0.0",
};

TEST(Semver, OrdersByPrecedenceThenBuild) {
  std::vector<semver::Version> versions;
  for (const char* text : k_ascending) {
    versions.push_back(parsed(text));
  }
  // Compares each version with every one in the list, itself included, in both directions. The
  // order of the indexes is the expected answer, so a new entry must go at its exact place in
  // k_ascending. Equality is checked too: 1.0.0+1 and 1.0.0+01 differ although their numbers are
  // equal.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      EXPECT_EQ(versions[i] <=> versions[j], i <=> j) << k_ascending[i] << " vs " << k_ascending[j];
      EXPECT_EQ(versions[i] == versions[j], i == j) << k_ascending[i] << " vs " << k_ascending[j];
    }
  }
}

TEST(Semver, LauncherCases) {
  EXPECT_LT(parsed("4.7.0"), parsed("4.7.0+1"));
  EXPECT_LT(parsed("4.7.0"), parsed("4.7.1"));
  // A pre-release lowers a version only against the same three numbers; here 7 against 8 decides
  // first.
  EXPECT_LT(parsed("4.7.0"), parsed("4.8.0-beta.1"));
  EXPECT_LT(parsed("4.7.1-rc.1"), parsed("4.7.1"));
  EXPECT_EQ(parsed("4.7.0"), parsed("4.7.0"));
}

} // namespace
} // namespace lumetra
