// Selection, caching and placement of the runtime against a real release host on 127.0.0.1.
#include "runtime/artifact_cache.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/sha256.hpp"

#include "platform/env.hpp"

#include "support/release_site.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace lumetra::launcher {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSite;
using test::runtime_bytes;
using ::testing::HasSubstr;

class RuntimeInstallTest : public test::TempDirTest {
protected:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    m_env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    m_env.set("LUMETRA_MCP_BASE_URL", m_site.url());
    m_env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1");
    m_env.unset("LUMETRA_MCP_PUBLIC_BASE_URL");
    m_env.unset("LUMETRA_MCP_VERSION");
    m_env.unset("LUMETRA_MCP_MANIFEST_URL");
    m_env.unset("LUMETRA_MCP_MANIFEST_SIG_URL");
    m_env.unset("LUMETRA_MCP_ALLOW_DOWNGRADE");
  }

  // Selects and places as a start of the supervisor does.
  Result<fs::path> start_runtime() {
    const RuntimeArtifact artifact = LUMETRA_TRY(select_runtime_artifact(false));
    return prepare_extracted_runtime(artifact, false);
  }

  UpdateState load_state() {
    auto loaded = state_store().load();
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : UpdateState::make_default();
  }

  std::size_t requests_for(const std::string& path) {
    const auto paths = m_site.host().paths();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  test::ScopedEnv m_env;
  ReleaseSite m_site{m_temp.path() / "site"};
};

TEST_F(RuntimeInstallTest, FirstStartResolvesPlacesAndBootstraps) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes, {.sequence = 4});

  auto placed = start_runtime();
  ASSERT_THAT(placed, test::succeeded());
  EXPECT_EQ(*placed, signed_extracted_runtime_path("1.0.0"));
  EXPECT_EQ(test::read_text(*placed), bytes);
  EXPECT_EQ(test::read_text(cached_artifact_path("1.0.0")), bytes);
  EXPECT_EQ(test::read_text(runtime_sidecar_path("1.0.0")), crypto::sha256_hex(bytes) + "\n");
  EXPECT_NE(fs::status(*placed).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(platform::get_env("LUMETRA_MCP_RESOLVED_VERSION"), "1.0.0");

  const UpdateState state = load_state();
  ASSERT_TRUE(state.active && state.last_known_good);
  EXPECT_EQ(state.active->version, "1.0.0");
  EXPECT_EQ(state.active->sha256, crypto::sha256_hex(bytes));
  EXPECT_EQ(state.last_known_good, state.active);
  EXPECT_EQ(state.phase, UpdatePhase::UpToDate);
  EXPECT_EQ(state.highest_trusted_sequence, 4u);
}

TEST_F(RuntimeInstallTest, SecondStartReusesCacheAndPlacedFileWithoutFetching) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  ASSERT_THAT(start_runtime(), test::succeeded());
  const std::string state_before = test::read_text(update_state_dir() / "state.json");
  const auto placed_time = fs::last_write_time(signed_extracted_runtime_path("1.0.0"));
  const std::size_t requests_before = m_site.host().requests().size();

  ASSERT_THAT(start_runtime(), test::succeeded());
  EXPECT_EQ(m_site.host().requests().size(), requests_before);
  EXPECT_EQ(fs::last_write_time(signed_extracted_runtime_path("1.0.0")), placed_time);
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), state_before);
}

TEST_F(RuntimeInstallTest, PlacedCopyIsReplacedUnlessSidecarMatchesFileAndSignedDigest) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes);
  ASSERT_THAT(start_runtime(), test::succeeded());
  const fs::path runtime = signed_extracted_runtime_path("1.0.0");
  const fs::path sidecar = runtime_sidecar_path("1.0.0");
  const std::string tampered = "#!/bin/sh\necho tampered\n";

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"placed file changed", [&] { m_temp.write(fs::relative(runtime, m_temp.path()).string(), tampered); }},
      {"sidecar deleted", [&] { fs::remove(sidecar); }},
      {"sidecar matches a tampered file",
       [&] {
         m_temp.write(fs::relative(runtime, m_temp.path()).string(), tampered);
         m_temp.write(fs::relative(sidecar, m_temp.path()).string(), crypto::sha256_hex(tampered) + "\n");
       }},
  };
  for (const Case& c : cases) {
    c.damage();
    ASSERT_THAT(start_runtime(), test::succeeded()) << c.name;
    EXPECT_EQ(test::read_text(runtime), bytes) << c.name;
    EXPECT_EQ(test::read_text(sidecar), crypto::sha256_hex(bytes) + "\n") << c.name;
  }
}

TEST_F(RuntimeInstallTest, PinnedVersionResolvesItsOwnManifest) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 1, .latest = false});
  m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 2});
  ASSERT_THAT(start_runtime(), test::succeeded());
  EXPECT_EQ(load_state().active->version, "2.0.0");

  m_env.set("LUMETRA_MCP_VERSION", "1.0.0");
  m_env.set("LUMETRA_MCP_ALLOW_DOWNGRADE", "1");
  auto placed = start_runtime();
  ASSERT_THAT(placed, test::succeeded());
  EXPECT_EQ(*placed, signed_extracted_runtime_path("1.0.0"));
  EXPECT_EQ(requests_for(ReleaseSite::path("manifests/1.0.0/manifest.json")), 1u);
  EXPECT_EQ(load_state().active->version, "1.0.0");
}

TEST_F(RuntimeInstallTest, PinnedVersionThatTheManifestDoesNotCarryFails) {
  m_site.publish("2.0.0", runtime_bytes("2.0.0"));
  m_env.set("LUMETRA_MCP_MANIFEST_URL", m_site.url() + "/manifest.json");
  m_env.set("LUMETRA_MCP_VERSION", "1.0.0");
  EXPECT_THAT(select_runtime_artifact(false),
              test::failed_with("signed manifest runtime 2.0.0 does not match requested version 1.0.0"));
}

TEST_F(RuntimeInstallTest, StagedReleaseIsActivatedOnlyWithAValidCache) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 1});
  ASSERT_THAT(start_runtime(), test::succeeded());
  m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 2});
  auto resolved = select_runtime_artifact(true);
  ASSERT_THAT(resolved, test::succeeded());
  const RuntimeArtifact next = *resolved;
  ASSERT_THAT(ensure_artifact_cached(next, false), test::succeeded());
  {
    UpdateState state = load_state();
    state.stage(runtime_record(next));
    ASSERT_THAT(state_store().save(state), test::succeeded());
  }

  fs::remove(cached_artifact_path("2.0.0"));
  auto without_cache = select_runtime_artifact(false);
  ASSERT_THAT(without_cache, test::succeeded());
  EXPECT_EQ(without_cache->version, "1.0.0");
  EXPECT_EQ(load_state().phase, UpdatePhase::Staged);

  ASSERT_THAT(ensure_artifact_cached(next, false), test::succeeded());
  auto with_cache = select_runtime_artifact(false);
  ASSERT_THAT(with_cache, test::succeeded());
  EXPECT_EQ(with_cache->version, "2.0.0");
  const UpdateState state = load_state();
  EXPECT_EQ(state.phase, UpdatePhase::Restarting);
  EXPECT_EQ(state.previous->version, "1.0.0");
  EXPECT_EQ(platform::get_env("LUMETRA_MCP_RESOLVED_VERSION"), "2.0.0");
}

TEST_F(RuntimeInstallTest, InterruptedActivationIsRolledBackEvenWhenSelectionFails) {
  UpdateState state = UpdateState::make_default();
  state.pending = RuntimeRecord{.version = "9.9.9", .sha256 = std::string(64, 'a')};
  state.phase = UpdatePhase::Validating;
  ASSERT_THAT(state_store().save(state), test::succeeded());

  EXPECT_THAT(select_runtime_artifact(false), test::failed()); // nothing is published
  const UpdateState after = load_state();
  EXPECT_EQ(after.phase, UpdatePhase::RolledBack);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.last_error, "recovered an interrupted runtime activation");
}

TEST_F(RuntimeInstallTest, PlacementDoesNotTouchAStateWithAPendingRelease) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  UpdateState state = UpdateState::make_default();
  state.pending = RuntimeRecord{.version = "3.0.0", .sha256 = std::string(64, 'b')};
  state.phase = UpdatePhase::Staged;
  ASSERT_THAT(state_store().save(state), test::succeeded());
  const std::string before = test::read_text(update_state_dir() / "state.json");

  ASSERT_THAT(ensure_base(), test::succeeded());
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), before);
}

} // namespace
} // namespace lumetra::launcher
