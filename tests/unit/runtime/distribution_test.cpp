/*
 * Checks how environment settings become the manifest and signature URLs, where the data folders
 * lie, and which version texts may name a folder. The URL cases go through a scoped object that
 * clears the known settings before and after, since the functions under test read the process
 * environment. The folder cases set XDG_DATA_HOME by hand and restore it. Versions pass through
 * VersionDir::make, whose refusal carries a failure class for callers.
 */
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/distribution.hpp"

#include "platform/env.hpp"
#include "unit/runtime/runtime_helpers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

// ScopedSettings clears exactly these names. A new setting that affects the URLs must be added
// here, or a value from the surrounding environment or an earlier case would leak into the
// results.
const char* const k_settings[] = {"LUMETRA_MCP_PUBLIC_BASE_URL", "LUMETRA_MCP_BASE_URL",
                                  "LUMETRA_MCP_VERSION", "LUMETRA_MCP_MANIFEST_URL",
                                  "LUMETRA_MCP_MANIFEST_SIG_URL"};

// Sets exactly the given settings for one case and clears them afterwards.
class ScopedSettings {
public:
  // Clearing first removes values the test process inherited. A setting missing from `values` is
  // therefore unset, which the code under test treats differently from set but empty.
  explicit ScopedSettings(const std::map<std::string, std::string>& values) {
    clear();
    for (const auto& [name, value] : values) {
      platform::set_env(name, value);
    }
  }
  ~ScopedSettings() { clear(); }

private:
  static void clear() {
    for (const char* name : k_settings) {
      platform::unset_env(name);
    }
  }
};

// The expected URLs are complete texts, so a doubled or missing slash shows up as a failure.
struct UrlCase {
  const char* name;
  std::map<std::string, std::string> settings;
  std::string manifest;
  std::string signature;
};

TEST(DistributionUrls, FollowSettingsAndChannel) {
  const std::string host = "https://dl.example.test/lumetra-mcp";
  // The rows fix the precedence: a manifest URL beats a base, the public base beats the plain one,
  // and a signature URL beats the derived one. Being set is what counts, so an empty value still
  // wins. The signature replaces a final `manifest.json` by `manifest.sig`; for another name, even
  // `Manifest.json`, it appends `.sig`.
  const UrlCase cases[] = {
      {"latest channel",
       {{"LUMETRA_MCP_BASE_URL", host}},
       host + "/manifest.json",
       host + "/manifest.sig"},
      {"pinned version",
       {{"LUMETRA_MCP_BASE_URL", host}, {"LUMETRA_MCP_VERSION", "1.2.3"}},
       host + "/manifests/1.2.3/manifest.json",
       host + "/manifests/1.2.3/manifest.sig"},
      {"empty pin is a pin",
       {{"LUMETRA_MCP_BASE_URL", host}, {"LUMETRA_MCP_VERSION", ""}},
       host + "/manifests//manifest.json",
       host + "/manifests//manifest.sig"},
      {"channel is case-sensitive",
       {{"LUMETRA_MCP_BASE_URL", host}, {"LUMETRA_MCP_VERSION", "Latest"}},
       host + "/manifests/Latest/manifest.json",
       host + "/manifests/Latest/manifest.sig"},
      {"trailing slashes dropped",
       {{"LUMETRA_MCP_BASE_URL", host + "//"}},
       host + "/manifest.json",
       host + "/manifest.sig"},
      {"public base wins",
       {{"LUMETRA_MCP_PUBLIC_BASE_URL", "https://a.test"}, {"LUMETRA_MCP_BASE_URL", host}},
       "https://a.test/manifest.json",
       "https://a.test/manifest.sig"},
      {"empty public base wins too",
       {{"LUMETRA_MCP_PUBLIC_BASE_URL", ""}, {"LUMETRA_MCP_BASE_URL", host}},
       "/manifest.json",
       "/manifest.sig"},
      {"manifest override derives the signature",
       {{"LUMETRA_MCP_MANIFEST_URL", "https://m.test/x/manifest.json"}},
       "https://m.test/x/manifest.json",
       "https://m.test/x/manifest.sig"},
      {"other manifest names get .sig",
       {{"LUMETRA_MCP_MANIFEST_URL", "https://m.test/x/Manifest.json"}},
       "https://m.test/x/Manifest.json",
       "https://m.test/x/Manifest.json.sig"},
      {"signature override wins",
       {{"LUMETRA_MCP_MANIFEST_URL", "https://m.test/manifest.json"},
        {"LUMETRA_MCP_MANIFEST_SIG_URL", "https://s.test/sig"}},
       "https://m.test/manifest.json",
       "https://s.test/sig"},
      {"empty manifest override is used", {{"LUMETRA_MCP_MANIFEST_URL", ""}}, "", ".sig"},
  };
  for (const UrlCase& c : cases) {
    // Built anew for each row and destroyed at its end, so no row sees the settings of the one
    // before.
    const ScopedSettings settings(c.settings);
    EXPECT_EQ(manifest_url(), c.manifest) << c.name;
    EXPECT_EQ(manifest_signature_url(), c.signature) << c.name;
  }
}

// Only the shipping build names the vendor's channel; this build's lies on this machine.
TEST(DistributionUrls, DefaultBaseIsOnThisMachineWithoutTrailingSlash) {
  // The empty map leaves the listed settings unset, which makes the built-in defaults visible.
  const ScopedSettings settings({});
  const std::string base = base_url();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_TRUE(base.ends_with("/lumetra-mcp")) << base;
  EXPECT_EQ(release_channel(), "latest");
}

TEST(DataPaths, LiveUnderTheLocalAppDataFolder) {
  // The earlier value is an optional, so that unset and empty can be told apart when it is
  // restored at the end. The checks in between are EXPECTs, which do not leave the function when
  // they fail, so the restore is still reached.
  const auto saved = platform::get_env("XDG_DATA_HOME");
  platform::set_env("XDG_DATA_HOME", "/data");
  EXPECT_EQ(product_data_dir(), "/data/lumetra-mcp");
  EXPECT_EQ(update_state_dir(), "/data/lumetra-mcp/update");
  // The downloaded artifact and the runtime that is run are separate files, under `base` and
  // `runtime`, each in a folder named by version. The digest lies beside the runtime, the lock in
  // a folder of its own.
  EXPECT_EQ(cached_artifact_path(version_dir("1.2.3")), "/data/lumetra-mcp/base/1.2.3/lumetra_mcp");
  EXPECT_EQ(signed_extracted_runtime_path(version_dir("1.2.3")),
            "/data/lumetra-mcp/runtime/1.2.3/lumetra_mcp");
  EXPECT_EQ(runtime_sidecar_path(version_dir("1.2.3")),
            "/data/lumetra-mcp/runtime/1.2.3/lumetra_mcp.sha256");
  EXPECT_EQ(runtime_lock_path(version_dir("1.2.3")), "/data/lumetra-mcp/locks/runtime-1.2.3.lock");
  EXPECT_EQ(burrito_install_root(), "/data/lumetra-mcp/burrito");
  EXPECT_EQ(burrito_install_dir_env(), "LUMETRA_MCP_INSTALL_DIR");
  if (saved) {
    platform::set_env("XDG_DATA_HOME", *saved);
  } else {
    platform::unset_env("XDG_DATA_HOME");
  }
}

// Only a semantic version names a folder; the refusal is an integrity failure.
TEST(DataPaths, OnlyASemanticVersionNamesAFolder) {
  // The refused texts include path tricks such as `../1.0.0` and near misses: two numbers, a
  // leading `v`, a trailing space. As the version becomes a folder name, one that slipped through
  // could lead out of the data folder.
  for (const char* refused :
       {"", "1.0", "../1.0.0", "1.0.0/../../x", "a/b", "v1.0.0", "1.0.0 ", "..", "."}) {
    const auto made = VersionDir::make(refused);
    ASSERT_FALSE(made) << refused;
    EXPECT_EQ(made.error().display(),
              fmt::format("release version `{}` is not a semantic version", refused));
    // Checked with ASSERT because the next line dereferences the pointer.
    ASSERT_NE(made.error().find<Classified>(), nullptr) << refused;
    EXPECT_EQ(made.error().find<Classified>()->failure_class, FailureClass::Integrity);
  }
  // Pre-release and build parts are allowed, and the text is kept as given, so it can be compared
  // with a requested version.
  for (const char* accepted : {"1.0.0", "0.0.1-rc.1", "2.3.4-beta-2+build.7"}) {
    const auto made = VersionDir::make(accepted);
    ASSERT_TRUE(made) << accepted;
    EXPECT_EQ(made->text(), accepted);
  }
}

} // namespace
} // namespace lumetra::runtime
