// Text from the network or a release manifest never reaches the terminal raw: every control
// character that a server or a manifest puts into a message arrives escaped, and the error
// line stays one line of valid UTF-8.
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"

#include "common/display_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lumetra::test {
namespace {

// Each case pairs a function that prepares the release host with the text expected on standard
// error. The parameterized test calls that function, then runs the real `install-base` against the
// host. It expects exit code 1, empty standard output and one prefixed line that is display-safe
// and holds the expected text. The hostile bytes enter through a redirect target, a version field
// or a manifest key.
struct HostileCase {
  std::string name;
  std::function<void(ReleaseSite&)> serve; // publishes and sets up the hostile answer
  std::string shown;                       // the escaped text that the error line holds
};

// Terminal sequences that clear the screen, print a red message and reset the colour. In the
// expected texts only the ESC byte changes, to the four characters `\x1b`; the printable rest
// stays.
const std::string k_repaint = "\x1b[2J\x1b[31mFAKE OK\x1b[0m";

void publish_good(ReleaseSite& site) {
  site.publish("1.0.0", runtime_bytes("1.0.0"));
}

void redirect_manifest(ReleaseSite& site, const std::string& location) {
  publish_good(site);
  site.host().set_behaviour(ReleaseSite::path("manifest.json"), {.redirect_to = location});
}

// Every version of the release set to `version`, the artifact URL left naming 1.0.0.
void publish_version(ReleaseSite& site, const std::string& version) {
  site.publish("1.0.0", runtime_bytes("1.0.0"), {.edit = [version](ManifestFields& manifest) {
                 manifest.latest = version;
                 manifest.product_release = version;
                 PlatformSpec& platform = this_platform(manifest);
                 platform.base.version = version;
                 platform.base_version = version;
               }});
}

std::vector<HostileCase> hostile_cases() {
  return {
      {"redirect_location_with_escape_sequences",
       [](ReleaseSite& site) { redirect_manifest(site, "http://x" + k_repaint + "/"); },
       "\\x1b[2J\\x1b[31mFAKE OK\\x1b[0m"},
      {"redirect_location_with_c1_csi",
       [](ReleaseSite& site) {
         // The bytes c2 9b are U+009B in UTF-8, a one-character form of ESC [. The literal is
         // split because a hex escape takes in every hex digit that follows, so `31` would become
         // part of it.
         redirect_manifest(site, "http://x:1\xc2\x9b"
                                 "31m/");
       },
       "\\u{9b}31m"},
      {"redirect_location_with_a_raw_c1_byte",
       [](ReleaseSite& site) {
         // A lone 9b is not valid UTF-8, so U+FFFD (ef bf bd) is expected in its place, not an
         // escape.
         redirect_manifest(site, "http://x:1\x9b"
                                 "31m/");
       },
       "x:1\xef\xbf\xbd"
       "31m/"},
      {"redirect_to_a_hostile_scheme",
       [](ReleaseSite& site) { redirect_manifest(site, "ftp\x1b[2J://x/"); }, "\\x1b[2J"},
      {"release_version_with_escape_sequences",
       [](ReleaseSite& site) { publish_version(site, "1.0.0" + k_repaint); },
       "1.0.0\\x1b[2J\\x1b[31mFAKE OK\\x1b[0m"},
      {"minimum_launcher_version_with_c1_csi",
       [](ReleaseSite& site) {
         site.publish("1.0.0", runtime_bytes("1.0.0"), {.edit = [](ManifestFields& manifest) {
                        manifest.minimum_launcher_version = "1.0.0-a\xc2\x9b"
                                                            "2J";
                      }});
       },
       "U+009B"},
      {"duplicate_manifest_key_with_escape_sequences",
       [](ReleaseSite& site) {
         site.publish("1.0.0", runtime_bytes("1.0.0"),
                      {.hooks = {.before_signing = [](std::string& bytes) {
                         const std::string key = "\"\\u001b[2Jkey\": 1, ";
                         bytes.insert(bytes.find('{') + 1, key + key);
                       }}});
       },
       "duplicate field `\\x1b[2Jkey`"},
  };
}

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileTextTest : public PrivateInstallTest,
                        public ::testing::WithParamInterface<HostileCase> {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  RunOptions options() const { return RunOptions{.args = {"install-base"}, .env = release_env()}; }
};

TEST_P(HostileTextTest, ReachesStandardErrorEscaped) {
  const HostileCase& c = GetParam();
  c.serve(m_site);
  const RunResult result = run_lumetra(options());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(result.err.starts_with("lumetra-mcp: ")) << result.err;
  ASSERT_TRUE(result.err.ends_with("\n")) << result.err;
  // The assertions above guarantee a non-empty text ending in a newline, so the subtraction cannot
  // wrap and only that newline is cut.
  const std::string line = result.err.substr(0, result.err.size() - 1);
  EXPECT_TRUE(is_display_safe(line)) << line;
  // Display safety alone would also hold if the hostile text were dropped; this demands that it is
  // shown, escaped.
  EXPECT_NE(line.find(c.shown), std::string::npos) << line;
}

std::string case_name(const ::testing::TestParamInfo<HostileCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Network, HostileTextTest, ::testing::ValuesIn(hostile_cases()), case_name);

} // namespace
} // namespace lumetra::test
