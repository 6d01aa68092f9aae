// The sign_manifest tool writes what the verifier accepts, and its mutations land before or
// after signing as asked.
#include "runtime/release_manifest.hpp"

#include "common/base64.hpp"
#include "common/strings.hpp"
#include "runtime/sha256.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/runtime/manifest_cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::runtime {
namespace {

using namespace manifest_cases;

// Each test gets its own m_temp from the base class, which holds the files fed to the tool and the
// output directories it fills.
class SignManifestTool : public test::TempDirTest {};

// One run of the tool and what the verifier must say about the result. The name doubles as the
// output directory under m_temp, so names have to be unique and usable as a path component.
struct ToolCase {
  const char* name;
  std::vector<std::string> args;
  std::string error; // of verify_signed_manifest; empty when it passes
};

TEST_F(SignManifestTool, WritesManifestsThatVerifyAsAsked) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  const auto runtime = m_temp.write("runtime.bin", "runtime bytes");
  // The error shows which side of the signature a change fell on. An edit made before signing is
  // covered by the signature, so the complaint is about content, such as sequence 3 against the
  // trusted 5. An edit made after signing is reported as a failed signature, even for a lone
  // trailing line break.
  const ToolCase cases[] = {
      {"plain", {}, ""},
      {"base_wuz", {"--wuz"}, ""},
      {"set before signing",
       {"--set", "/sequence=3"},
       "release manifest sequence 3 is older than trusted sequence 5"},
      {"removed before signing",
       {"--remove", "/latest"},
       "release manifest is not valid JSON: missing field `latest` at line 33 column 1"},
      {"minimum launcher",
       {"--minimum-launcher-version", "9.0.0"},
       "launcher 4.7.0 is below required launcher version 9.0.0"},
      {"replaced before signing",
       {"--replace-before", "\"restart_safe\": true=\"restart_safe\": 1"},
       "release manifest is not valid JSON: invalid type: integer `1`, expected a boolean at line "
       "10 column 19"},
      {"replaced after signing",
       {"--replace-after", "true=false"},
       "manifest signature verification failed"},
      {"appended after signing",
       {"--append-after", "\n"},
       "manifest signature verification failed"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = m_temp.path() / c.name;
    test::RunOptions options;
    options.args = {"--out",    out.string(), "--release", "1.4.0",     "--base-url",
                    k_base_url, "--sequence", "7",         "--runtime", runtime.string()};
    // The case's arguments go last, on top of a complete and valid set, so "--set /sequence=3" has
    // to win over "--sequence 7" for its expected error to appear.
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = test::run_process(test::helper_binary("sign_manifest"), options);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const std::string manifest = test::read_text(out / "manifest.json");
    const std::string signature_text = test::read_text(out / "manifest.sig");
    // The signature file is padded base64 plus one line break; the break is trimmed off before
    // decoding.
    EXPECT_TRUE(signature_text.ends_with("=\n")) << signature_text;
    const auto signature = base64::decode(strings::trim(signature_text));
    ASSERT_TRUE(signature.has_value()) << signature.error().display();

    const auto release =
        release_manifest::verify_signed_manifest(manifest, *signature, good_trust());
    if (c.error.empty()) {
      ASSERT_TRUE(release.has_value()) << release.error().display();
      EXPECT_EQ(release->artifact.sha256, crypto::sha256_hex("runtime bytes"));
      // "runtime bytes" is 13 bytes long, so size and digest both describe the file given with
      // --runtime.
      EXPECT_EQ(release->artifact.size, 13U);
      EXPECT_EQ(release->sequence, 7U);
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error().display(), c.error);
    }
  }
}

TEST_F(SignManifestTool, FailsOnABadArgument) {
  test::RunOptions options;
  // The text after "/sequence=" is not a JSON value. Only the exit code and the message prefix are
  // pinned, not the wording that follows.
  options.args = {"--out", m_temp.path().string(), "--release", "1.4.0", "--base-url", k_base_url,
                  "--set", "/sequence=not json"};
  const test::RunResult run = test::run_process(test::helper_binary("sign_manifest"), options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("sign_manifest: ")) << run.err;
}

} // namespace
} // namespace lumetra::runtime
