/*
 * Runs a signed release manifest through the runtime and launcher verifiers and checks which
 * artifact comes back or which exact error text is displayed. The table rows are edits to a
 * manifest and trust input that pass; make_input applies them, signs the result and hands it to
 * run_cases, so a row shows the effect of its own edits. Rows holding two faults pin the order of
 * the checks, because the expected text belongs to the check that must come first. The origin
 * rules also have their own table, which calls validate_same_origin directly and needs no signing.
 */
#include "runtime/release_manifest.hpp"

#include "runtime/sha256.hpp"
#include "unit/runtime/manifest_cases.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace lumetra::runtime {
namespace {

using namespace manifest_cases;

// A row with no error text must verify, and a hook left out keeps the good value. Several rows
// turn on `base_wuz`: when it is present and not null it is chosen over `base`, and its URL path
// must then contain /base-wuz/1.4.0/, with a hyphen where the JSON key has an underscore. Pointing
// it at the plain `base` URL therefore fails.
const Case k_runtime_cases[] = {
    {.name = "no entry for this platform",
     .json =
         [](Json& d) {
           // The right side copies this platform's entry before the assignment replaces the whole
           // `artifacts` object. The manifest keeps one complete entry under another key, so the
           // row proves that a lone entry is not used as a fallback.
           d["artifacts"] = {{"windows-x86_64.exe", json_entry(d)}};
         },
     .error = "release manifest has no artifact for platform " + platform_key()},
    {.name = "no artifacts at all",
     .json = [](Json& d) { d["artifacts"] = Json::object(); },
     .error = "release manifest has no artifact for platform " + platform_key()},
    {.name = "platform key compared exactly",
     .trust = [](ManifestTrust& t) { t.platform_key = "Linux-x86_64"; },
     .error = "release manifest has no artifact for platform Linux-x86_64"},
    {.name = "base_wuz null chooses base",
     .json = [](Json& d) { json_entry(d)["base_wuz"] = nullptr; }},
    {.name = "base_wuz under /base/ is not its versioned location",
     .manifest_spec = [](ManifestFields& s) { entry(s).base_wuz = entry(s).base; },
     .error =
         "runtime artifact URL is not an immutable, versioned artifact: its path does not contain "
         "/base-wuz/1.4.0/"},
    {.name = "entry minimum launcher version overrides the top-level one",
     .manifest_spec =
         [](ManifestFields& s) {
           // The top-level 9.0.0 alone would refuse launcher 4.7.0. The row passes because a
           // non-empty minimum in the platform entry replaces the top-level one; the two are not
           // combined by taking the higher.
           s.minimum_launcher_version = "9.0.0";
           entry(s).minimum_launcher_version = "4.7.0";
         }},
    {.name = "empty entry minimum takes the top-level one",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "4.8.0"; },
     .error = "launcher 4.7.0 is below required launcher version 4.8.0",
     .too_old = true},
    {.name = "required version with a leading v",
     .manifest_spec = [](ManifestFields& s) { entry(s).minimum_launcher_version = "v4.7.0"; },
     .error = "minimum launcher version is not valid semantic version: unexpected character 'v' "
              "while parsing "
              "major version number"},
    {.name = "required version of two numbers",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "4.7"; },
     .error = "minimum launcher version is not valid semantic version: unexpected end of input "
              "after minor "
              "version number"},
    {.name = "launcher version not semver, checked first",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "4.7"; },
     .trust = [](ManifestTrust& t) { t.launcher_version = " 4.7.0"; },
     .error = "launcher version is not valid semantic version: unexpected character ' ' while "
              "parsing major "
              "version number"},
    {.name = "launcher equal to the required version",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "4.7.0"; }},
    {.name = "launcher above the required version",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "4.7.0-rc.2"; }},
    {.name = "base version differs while base_wuz is chosen and right",
     .manifest_spec =
         [](ManifestFields& s) {
           // `base_wuz` is copied first, so it keeps version 1.4.0 and gets a correct URL, and
           // just `base` is spoiled afterwards. The error shows that the version of the artifact
           // that was not chosen still has to match the release. Changing `base` before the copy
           // would spoil both and prove less.
           entry(s).base_wuz = entry(s).base;
           entry(s).base_wuz->url = "https://dl.example.com/lumetra-mcp/base-wuz/1.4.0/lumetra_mcp";
           entry(s).base.version = "1.3.0";
         },
     .error = "release manifest runtime component versions are inconsistent"},
    {.name = "chosen base_wuz version differs",
     .manifest_spec =
         [](ManifestFields& s) {
           // The reverse of the row above: `base` stays at 1.4.0 and the chosen artifact claims
           // 1.4.1. Its URL still contains /base-wuz/1.4.0/, so the version field is the sole
           // fault.
           entry(s).base_wuz = entry(s).base;
           entry(s).base_wuz->url = "https://dl.example.com/lumetra-mcp/base-wuz/1.4.0/lumetra_mcp";
           entry(s).base_wuz->version = "1.4.1";
         },
     .error = "release manifest runtime component versions are inconsistent"},
    {.name = "base_version differs",
     .manifest_spec = [](ManifestFields& s) { entry(s).base_version = "1.4"; },
     .error = "release manifest runtime component versions are inconsistent"},
    {.name = "latest differs",
     .manifest_spec = [](ManifestFields& s) { s.latest = "1.5.0"; },
     .error = "release manifest runtime component versions are inconsistent"},
    {.name = "versions compared as text",
     .manifest_spec = [](ManifestFields& s) { entry(s).base.version = "1.4.0+build"; },
     .error = "release manifest runtime component versions are inconsistent"},
    {.name = "launcher check before version consistency",
     .manifest_spec =
         [](ManifestFields& s) {
           // Both edits are faults by themselves. The typed launcher error must win, so that a
           // launcher of 4.7.0 facing a minimum of 5.0.0 hears that it is too old even when the
           // component versions disagree.
           s.latest = "1.5.0";
           s.minimum_launcher_version = "5.0.0";
         },
     .error = "launcher 4.7.0 is below required launcher version 5.0.0",
     .too_old = true},
    {.name = "plain HTTP artifact",
     .manifest_spec =
         [](ManifestFields& s) {
           entry(s).base.url = "http://dl.example.com/lumetra-mcp/base/1.4.0/lumetra_mcp";
         },
     .error = "artifact URL must use HTTPS"},
    {.name = "artifact on another host",
     .manifest_spec =
         [](ManifestFields& s) {
           // Scheme and path are as good as in the passing manifest, and the differing host label
           // alone is enough for refusal. A shared parent domain does not count as the same
           // origin.
           entry(s).base.url = "https://cdn.example.com/lumetra-mcp/base/1.4.0/lumetra_mcp";
         },
     .error = "artifact URL is outside the trusted distribution origin"},
    {.name = "artifact URL that does not parse",
     .manifest_spec = [](ManifestFields& s) { entry(s).base.url = "base/1.4.0/lumetra_mcp"; },
     .error = "artifact URL is invalid: relative URL without a base"},
    {.name = "base URL that does not parse",
     .trust = [](ManifestTrust& t) { t.base_url = "dl.example.com"; },
     .error = "compiled distribution base URL is invalid: relative URL without a base"},
    {.name = "version checks before the origin",
     .manifest_spec =
         [](ManifestFields& s) {
           // The URL is plain HTTP, on another host and without a versioned path, yet the version
           // mismatch is what gets reported. Moving the origin check earlier would change this
           // text.
           s.latest = "1.5.0";
           entry(s).base.url = "http://elsewhere/x";
         },
     .error = "release manifest runtime component versions are inconsistent"},
    {.name = "versioned path anywhere in the URL",
     .manifest_spec =
         [](ManifestFields& s) {
           // The segment /base/1.4.0/ may stand anywhere in the path, here after /mirror/x and
           // before /y/. The path of the distribution base URL, /lumetra-mcp, is not required as a
           // prefix.
           entry(s).base.url = "https://dl.example.com/mirror/x/base/1.4.0/y/lumetra_mcp";
         }},
    {.name = "base URL path not compared",
     .trust = [](ManifestTrust& t) { t.base_url = "https://DL.example.com:443/other/path/"; }},
    {.name = "URL without the versioned path",
     .manifest_spec =
         [](ManifestFields& s) {
           entry(s).base.url = "https://dl.example.com/lumetra-mcp/latest/lumetra_mcp";
         },
     .error = "runtime artifact URL is not an immutable, versioned artifact: its path does not "
              "contain /base/1.4.0/"},
    {.name = "versioned segment without its closing slash",
     .manifest_spec =
         [](ManifestFields& s) {
           // The path ends in /base/1.4.0, so the text searched for, which includes the closing
           // slash, is not found.
           entry(s).base.url = "https://dl.example.com/lumetra-mcp/base/1.4.0";
         },
     .error = "runtime artifact URL is not an immutable, versioned artifact: its path does not "
              "contain /base/1.4.0/"},
    {.name = "versioned segment of another release",
     .manifest_spec =
         [](ManifestFields& s) {
           // The closing slash does the work here: /base/1.4.0 is a prefix of /base/1.4.00/, and a
           // search without the slash would accept another version's directory.
           entry(s).base.url = "https://dl.example.com/lumetra-mcp/base/1.4.00/lumetra_mcp";
         },
     .error = "runtime artifact URL is not an immutable, versioned artifact: its path does not "
              "contain /base/1.4.0/"},
    {.name = "versioned segment only after dot segments are removed",
     .manifest_spec =
         [](ManifestFields& s) {
           // The raw text contains /base/1.4.0/, but the parsed path is /base/lumetra_mcp once the
           // dot segments are resolved. The search must therefore run on the parsed path and not
           // on the string from the manifest.
           entry(s).base.url = "https://dl.example.com/base/1.4.0/../lumetra_mcp";
         },
     .error = "runtime artifact URL is not an immutable, versioned artifact: its path does not "
              "contain /base/1.4.0/"},
    {.name = "versioned segment only in the query",
     .manifest_spec =
         [](ManifestFields& s) { entry(s).base.url = "https://dl.example.com/x?/base/1.4.0/"; },
     .error = "artifact URL is outside the trusted distribution origin"},
    {.name = "SHA-256 of 63 digits",
     .manifest_spec = [](ManifestFields& s) { entry(s).base.sha256.pop_back(); },
     .error = "artifact SHA-256 is malformed"},
    {.name = "SHA-256 of 65 digits",
     .manifest_spec = [](ManifestFields& s) { entry(s).base.sha256 += "0"; },
     .error = "artifact SHA-256 is malformed"},
    {.name = "SHA-256 with a letter beyond f",
     .manifest_spec = [](ManifestFields& s) { entry(s).base.sha256[10] = 'g'; },
     .error = "artifact SHA-256 is malformed"},
    {.name = "SHA-256 with a space",
     .manifest_spec = [](ManifestFields& s) { entry(s).base.sha256[63] = ' '; },
     .error = "artifact SHA-256 is malformed"},
    {.name = "SHA-256 in upper case",
     .manifest_spec =
         [](ManifestFields& s) {
           // Digits stay as they are and a to f become A to F, which leaves 64 valid hex
           // characters. The row has no error, so a digest is accepted in either case.
           for (char& c : entry(s).base.sha256) {
             c = static_cast<char>(std::toupper(c));
           }
         }},
    {.name = "SHA-256 of the chosen artifact only",
     .manifest_spec =
         [](ManifestFields& s) {
           // The copy is taken while the digest is still good, and `base` is spoiled after it.
           // Digest syntax is checked just for the artifact that was chosen, unlike versions,
           // which must agree for both.
           entry(s).base_wuz = entry(s).base;
           entry(s).base_wuz->url = "https://dl.example.com/lumetra-mcp/base-wuz/1.4.0/lumetra_mcp";
           entry(s).base.sha256 = "not a digest";
         }},
    {.name = "malformed launcher artifact does not matter",
     .manifest_spec =
         [](ManifestFields& s) {
           // Neither value would pass the launcher path, but the runtime path does not look at the
           // `launcher` artifact, so the manifest still verifies.
           entry(s).launcher.sha256 = "x";
           entry(s).launcher.url = "ftp://x/";
         }},
};

// The rows with two faults fix this order: the running launcher's version is parsed, then the
// required one, then the two are compared, then the component versions, then the origin, then the
// versioned path. The row with the segment in the query shows the last step, since its path /x
// also lacks the segment but the origin error is the one displayed.
TEST(ReleaseManifest, ChecksTheRuntimeArtifactInOrder) {
  // Must come before the first make_input, which signs each manifest it builds.
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  run_cases(k_runtime_cases, release_manifest::verify_signed_manifest);
}

TEST(ReleaseManifest, ReturnsTheChosenRuntimeArtifact) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  const Input plain = make_input({.name = "base"});
  const auto release = release_manifest::verify_signed_manifest(
      plain.signed_manifest.manifest, plain.signed_manifest.signature, plain.trust);
  // Has to be an ASSERT, because the lines below read through `release`. The streamed error is
  // evaluated just when the check fails, so a good result is never asked for its error.
  ASSERT_TRUE(release.has_value()) << release.error().display();
  EXPECT_EQ(release->version, "1.4.0");
  EXPECT_EQ(release->artifact.url, k_runtime_url);
  // Joined to k_base_url with a slash, this path gives k_runtime_url.
  EXPECT_EQ(release->artifact.path, "base/1.4.0/lumetra_mcp");
  // The length of k_runtime_bytes without its terminating zero: 3 + 1 + 7 + 1 + 10.
  EXPECT_EQ(release->artifact.size, 22U);
  EXPECT_EQ(release->artifact.sha256, crypto::sha256_hex(k_runtime_bytes));
  // The manifest's own sequence number, not the 5 that good_trust supplies as the trusted one.
  EXPECT_EQ(release->sequence, 7U);
  EXPECT_EQ(release->database_schema_before, 3U);
  EXPECT_EQ(release->database_schema_after, 4U);
  EXPECT_TRUE(release->restart_safe);
  EXPECT_FALSE(release->database_rollback_safe);

  // `base` stays valid here, so success alone would not tell which artifact was returned. The
  // different URL and the size 99 in place of 22 make the choice visible. The size can be invented
  // because the verifier receives the manifest, signature and trust input, not the artifact's
  // bytes.
  const Input wuz = make_input({.name = "base_wuz", .manifest_spec = [](ManifestFields& s) {
                                  entry(s).base_wuz = entry(s).base;
                                  entry(s).base_wuz->url =
                                      "https://dl.example.com/lumetra-mcp/base-wuz/1.4.0/r";
                                  entry(s).base_wuz->size = 99;
                                }});
  const auto preferred = release_manifest::verify_signed_manifest(
      wuz.signed_manifest.manifest, wuz.signed_manifest.signature, wuz.trust);
  ASSERT_TRUE(preferred.has_value()) << preferred.error().display();
  EXPECT_EQ(preferred->artifact.url, "https://dl.example.com/lumetra-mcp/base-wuz/1.4.0/r");
  EXPECT_EQ(preferred->artifact.size, 99U);
}

struct TooOld {
  const char* launcher;
  const char* required_top;
  // Empty means that required_top decides; otherwise this value does.
  const char* required_entry;
  const char* current; // empty when the launcher is new enough
  const char* minimum;
};

// Pre-releases sort below their release, so 4.7.1-rc.1 is refused by 4.7.1 while 4.7.0 satisfies
// 4.7.0-rc.1. Build metadata takes part in the order too: 4.7.0 is below 4.7.0+1, and 4.7.0+2 is
// above it. Semantic Versioning itself ignores build metadata for precedence, so a comparison that
// follows the standard strictly would break the 4.7.0 against 4.7.0+1 row. The last row uses the
// largest unsigned 64-bit number as a major version, which must parse and be printed back
// unchanged.
const TooOld k_too_old[] = {
    {"4.7.0", "4.7.0", "", "", ""},
    {"4.7.0", "0.1.0", "4.7.0", "", ""},
    {"4.7.0", "4.7.1", "", "4.7.0", "4.7.1"},
    {"4.7.0", "0.1.0", "4.8.0-beta.1", "4.7.0", "4.8.0-beta.1"},
    {"4.7.0", "4.7.0+1", "", "4.7.0", "4.7.0+1"},
    {"4.7.1-rc.1", "4.7.1", "", "4.7.1-rc.1", "4.7.1"},
    {"4.7.0", "4.7.0-rc.1", "", "", ""},
    {"4.7.0+2", "4.7.0+1", "", "", ""},
    {"4.7.0", "18446744073709551615.0.0", "", "4.7.0", "18446744073709551615.0.0"},
};

TEST(ReleaseManifest, RefusesATooOldLauncherWithATypedError) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  for (const TooOld& c : k_too_old) {
    SCOPED_TRACE(std::string(c.launcher) + " against " + c.required_top + " / " + c.required_entry);
    // The lambdas capture the row by reference, which is sound because make_input calls them
    // before it returns. The case name can stay empty since the trace above already identifies the
    // row.
    const Input input =
        make_input({.name = "",
                    .manifest_spec =
                        [&](ManifestFields& s) {
                          s.minimum_launcher_version = c.required_top;
                          entry(s).minimum_launcher_version = c.required_entry;
                        },
                    .trust = [&](ManifestTrust& t) { t.launcher_version = c.launcher; }});
    const auto release = release_manifest::verify_signed_manifest(
        input.signed_manifest.manifest, input.signed_manifest.signature, input.trust);
    // The string_view compares the text; comparing the pointer itself would say nothing about
    // whether the string is empty.
    if (std::string_view(c.current).empty()) {
      EXPECT_TRUE(release.has_value()) << release.error().display();
      continue;
    }
    ASSERT_FALSE(release.has_value());
    const LauncherTooOld* too_old = release.error().find<LauncherTooOld>();
    ASSERT_NE(too_old, nullptr) << release.error().display();
    // The error carries the launcher version as it was given and the minimum that was in force, so
    // for the row with 0.1.0 and 4.8.0-beta.1 it must name the entry's value.
    EXPECT_EQ(too_old->current, c.current);
    EXPECT_EQ(too_old->minimum, c.minimum);
    // The typed error is the whole error, with no context around it.
    EXPECT_EQ(release.error().display(), too_old->display());
    EXPECT_EQ(
        release.error().display(),
        fmt::format("launcher {} is below required launcher version {}", c.current, c.minimum));
    EXPECT_EQ(release.error().frames().size(), 1U);
  }
}

// The braces fill the members in order, current and then minimum, so swapping their declarations
// would swap the numbers in both texts.
TEST(ReleaseManifest, LauncherTooOldHasADebugForm) {
  const LauncherTooOld too_old{"4.7.0", "4.8.0"};
  EXPECT_EQ(too_old.display(), "launcher 4.7.0 is below required launcher version 4.8.0");
  EXPECT_EQ(too_old.debug(), "LauncherTooOld { current: \"4.7.0\", minimum: \"4.8.0\" }");
}

// The launcher path takes only the `launcher` artifact and looks at nothing of the runtime.
const Case k_launcher_cases[] = {
    {.name = "runtime versions inconsistent",
     .manifest_spec =
         [](ManifestFields& s) {
           // The same kind of disagreement that stops the runtime path must pass here.
           s.latest = "2.0.0";
           entry(s).base.version = "x";
         }},
    {.name = "launcher too old for the runtime",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "99.0.0"; }},
    {.name = "runtime minimum not semver",
     .manifest_spec = [](ManifestFields& s) { s.minimum_launcher_version = "latest"; }},
    {.name = "runtime URL without the versioned path",
     .manifest_spec =
         [](ManifestFields& s) {
           entry(s).base.url = "https://dl.example.com/lumetra-mcp/lumetra_mcp";
         }},
    {.name = "runtime URL elsewhere and malformed digest",
     .manifest_spec =
         [](ManifestFields& s) {
           entry(s).base.url = "http://elsewhere/";
           entry(s).base.sha256 = "x";
         }},
    {.name = "launcher URL without a versioned path",
     .manifest_spec =
         [](ManifestFields& s) { entry(s).launcher.url = "https://dl.example.com/lumetra-mcp"; }},
    {.name = "no entry for this platform",
     .json =
         [](Json& d) {
           // One requirement is shared with the runtime path: the launcher artifact is looked up
           // inside this platform's entry, so a missing entry fails with the same text.
           d["artifacts"] = {{"windows-x86_64.exe", json_entry(d)}};
         },
     .error = "release manifest has no artifact for platform " + platform_key()},
    {.name = "plain HTTP launcher",
     .manifest_spec =
         [](ManifestFields& s) {
           entry(s).launcher.url = "http://dl.example.com/lumetra-mcp/launcher/1.4.0/l";
         },
     .error = "artifact URL must use HTTPS"},
    {.name = "plain HTTP launcher with insecure updates allowed",
     .manifest_spec =
         [](ManifestFields& s) {
           // Allowing insecure updates lifts the demand for HTTPS but not the comparison with the
           // base URL. That base is still https, so the refusal moves from the scheme rule to the
           // origin rule.
           entry(s).launcher.url = "http://dl.example.com/lumetra-mcp/launcher/1.4.0/l";
         },
     .trust = [](ManifestTrust& t) { t.allow_insecure = true; },
     .error = "artifact URL is outside the trusted distribution origin"},
    {.name = "launcher URL with a fragment",
     .manifest_spec = [](ManifestFields& s) { entry(s).launcher.url += "#"; },
     .error = "artifact URL is outside the trusted distribution origin"},
    {.name = "launcher URL that does not parse",
     .manifest_spec =
         [](ManifestFields& s) { entry(s).launcher.url = "https://dl.example.com\\x"; },
     .error = "artifact URL is invalid: URL contains a character that is not allowed at offset 22"},
    {.name = "launcher SHA-256 malformed",
     .manifest_spec = [](ManifestFields& s) { entry(s).launcher.sha256.resize(63); },
     .error = "artifact SHA-256 is malformed"},
    {.name = "origin before SHA-256",
     .manifest_spec =
         [](ManifestFields& s) {
           // Two faults again: a digest of 63 characters and a foreign host. The origin error must
           // be the one displayed.
           entry(s).launcher.sha256.resize(63);
           entry(s).launcher.url = "https://x.example.com/";
         },
     .error = "artifact URL is outside the trusted distribution origin"},
    {.name = "launcher SHA-256 in upper case",
     .manifest_spec =
         [](ManifestFields& s) {
           for (char& c : entry(s).launcher.sha256) {
             c = static_cast<char>(std::toupper(c));
           }
         }},
};

TEST(ReleaseManifest, ChecksTheLauncherArtifact) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  run_cases(k_launcher_cases, release_manifest::verify_launcher_artifact);

  const Input input = make_input({.name = "good"});
  const auto launcher = release_manifest::verify_launcher_artifact(
      input.signed_manifest.manifest, input.signed_manifest.signature, input.trust);
  ASSERT_TRUE(launcher.has_value()) << launcher.error().display();
  EXPECT_EQ(launcher->version, "1.4.0");
  EXPECT_EQ(launcher->sequence, 7U);
  EXPECT_EQ(launcher->artifact.url,
            "https://dl.example.com/lumetra-mcp/launcher/1.4.0/lumetra-mcp");
  // The launcher's test content, "the launcher executable", is 23 characters long, one more than
  // the runtime's, so returning the wrong artifact would show here.
  EXPECT_EQ(launcher->artifact.size, 23U);
}

struct Origin {
  const char* artifact;
  const char* base;
  bool allow_insecure;
  const char* error; // empty when the URL passes
};

// Scheme, host and port must match, with host case ignored and 443 implied for https. The base
// URL's path, query and fragment do not matter, but the artifact URL may carry no query or
// fragment, not even a bare ? or #. User information is refused, though a lone @ passes; text
// before an @ is not the host. A trailing dot makes a different host. IPv6 spellings are compared
// by address, while a hexadecimal IPv4 part is invalid. In the last row both URLs are bad and the
// base URL's error is reported, so it is parsed first.
const Origin k_origins[] = {
    {"https://dl.example.com/a", "https://dl.example.com/lumetra-mcp", false, ""},
    {"https://DL.Example.COM/a", "https://dl.example.com/lumetra-mcp", false, ""},
    {"https://dl.example.com/a", "HTTPS://DL.EXAMPLE.COM", false, ""},
    {"https://dl.example.com:443/a", "https://dl.example.com", false, ""},
    {"https://dl.example.com/a", "https://dl.example.com:443", false, ""},
    {"https://dl.example.com:8443/a", "https://dl.example.com:8443/x", false, ""},
    {"https://dl.example.com/a", "https://dl.example.com/other/path?q#f", false, ""},
    {"http://dl.example.com/a", "http://dl.example.com", true, ""},
    {"https://dl.example.com/a", "http://dl.example.com", true,
     "artifact URL is outside the trusted distribution origin"},
    {"http://dl.example.com/a", "https://dl.example.com", false, "artifact URL must use HTTPS"},
    {"http://dl.example.com/a", "https://dl.example.com", true,
     "artifact URL is outside the trusted distribution origin"},
    {"http://dl.example.com/a", "http://dl.example.com", false, "artifact URL must use HTTPS"},
    {"https://cdn.dl.example.com/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://example.com/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com./a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com:8443/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com:80/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com/a", "https://dl.example.com:8443", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://user@dl.example.com/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://user:pw@dl.example.com/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://:pw@dl.example.com/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://@dl.example.com/a", "https://dl.example.com", false, ""},
    {"https://dl.example.com/a?", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com/a?x=1", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com/a#", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com/a#top", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://dl.example.com@evil.example.org/a", "https://dl.example.com", false,
     "artifact URL is outside the trusted distribution origin"},
    {"https://127.0.0.1:8443/a", "https://127.0.0.1:8443", false, ""},
    {"https://0x7f.0.0.1:8443/a", "https://127.0.0.1:8443", false,
     "artifact URL is invalid: IPv4 address must be four decimal numbers"},
    {"https://[::1]:8443/a", "https://[0:0:0:0:0:0:0:1]:8443", false, ""},
    {"ftp://dl.example.com/a", "https://dl.example.com", false,
     "artifact URL is invalid: unsupported URL scheme ftp"},
    {"/lumetra-mcp/a", "https://dl.example.com", false,
     "artifact URL is invalid: relative URL without a base"},
    {"https://dl.example.com/a", "", false,
     "compiled distribution base URL is invalid: relative URL without a base"},
    {"nonsense", "https://dl.example.com:99999", false,
     "compiled distribution base URL is invalid: port number was not a decimal number between 0 "
     "and 65535"},
};

// Needs no skip, as nothing here is signed.
TEST(ReleaseManifest, ValidatesTheOrigin) {
  for (const Origin& c : k_origins) {
    SCOPED_TRACE(std::string(c.artifact) + " against " + c.base +
                 (c.allow_insecure ? " (insecure allowed)" : ""));
    const auto url = release_manifest::validate_same_origin(c.artifact, c.base, c.allow_insecure);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(url.has_value()) << url.error().display();
    } else if (url.has_value()) {
      ADD_FAILURE() << "passed, expected: " << c.error;
    } else {
      EXPECT_EQ(url.error().display(), c.error);
    }
  }
  // A passing call returns the parsed URL, not the input text: the host comes back in lower case
  // and /a/./b becomes /a/b.
  const auto url =
      release_manifest::validate_same_origin("https://DL.example.com/a/./b", k_base_url, false);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "dl.example.com");
  EXPECT_EQ(url->path, "/a/b");
}

} // namespace
} // namespace lumetra::runtime
