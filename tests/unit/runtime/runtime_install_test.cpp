// Selection, caching and placement of the runtime against a real release host on 127.0.0.1.
#include "runtime/artifact_cache.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/sha256.hpp"

#include "platform/env.hpp"
#include "platform/file_lock.hpp"

#include "support/release_site.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/runtime/runtime_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSite;
using test::runtime_bytes;
using ::testing::HasSubstr;

// A record of release `version` whose runtime is runtime_bytes(version).
RuntimeRecord record_of(const std::string& version, std::uint64_t sequence = 1) {
  // Computed once so that digest and size describe the same bytes. A cache filled with
  // runtime_bytes(version) therefore verifies against this record, and other content does not.
  const std::string bytes = runtime_bytes(version);
  // The URL does not point at the fixture's site, so a test that selects such a record relies on
  // cached bytes and not on a download. The default sequence of 1 lies below the sequences 2 and 3
  // that the selection tests publish.
  return RuntimeRecord{.version = version,
                       .sequence = sequence,
                       .url = "http://127.0.0.1:1/base/" + version + "/lumetra_mcp",
                       .sha256 = crypto::sha256_hex(bytes),
                       .size = bytes.size(),
                       .database_schema = 1};
}

// Gives a test its own data folder, its own signed release site and a known environment. Tests
// publish releases on the site, run selection or placement, and then judge the result by three
// things: the files on disk, the text of state.json and the log of requests the site received.
class RuntimeInstallTest : public test::TempDirTest {
protected:
  // Runs before each test, so a test starts with no state file, no cache and no pinned version,
  // and sets only what it wants to differ.
  void SetUp() override {
    // Stands first because publishing a release signs its manifest. A skip raised in SetUp also
    // keeps the test body from running.
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    // Puts the data paths inside the temporary folder. That is why tests can turn them into
    // relative paths for m_temp.write, and why they may delete the whole data folder without
    // touching real user data.
    m_env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    m_env.set("LUMETRA_MCP_BASE_URL", m_site.url());
    m_env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1");
    // From here on, values inherited from the shell that runs the tests are cleared. A version or
    // manifest address set there would otherwise steer the selection and change which release and
    // which requests the tests see.
    m_env.unset("LUMETRA_MCP_PUBLIC_BASE_URL");
    m_env.unset("LUMETRA_MCP_VERSION");
    m_env.unset("LUMETRA_MCP_MANIFEST_URL");
    m_env.unset("LUMETRA_MCP_MANIFEST_SIG_URL");
    m_env.unset("LUMETRA_MCP_ALLOW_DOWNGRADE");
  }

  // Selects and places as a start of the supervisor does.
  Result<fs::path> start_runtime() {
    // False lets a recorded release with a valid cache win without asking the site; true goes to
    // the manifest in any case. On an error the macro returns it from here, so nothing is placed.
    const RuntimeArtifact artifact = LUMETRA_TRY(select_runtime_artifact(false));
    return prepare_extracted_runtime(artifact, false, ignore_notice);
  }

  // The store answers on two levels: an error if reading fails, and an empty optional if there is
  // no state yet. Both count as a test failure here. A fatal assertion is not possible in a
  // function that returns a value, so a default state is handed back and the test goes on.
  UpdateState load_state() {
    auto loaded = state_store().load();
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : UpdateState::make_default();
  }

  // Counts exact matches since the site started, so a test that calls a path more than once
  // compares the number before and after. The list is held in a local variable because both
  // iterators must come from the same copy.
  std::size_t requests_for(const std::string& path) {
    const auto paths = m_site.host().paths();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  test::ScopedEnv m_env;
  // The base class is built before this member, so m_temp is ready when the initializer runs. The
  // site lives beside the "data" folder, not in it; tests that wipe the data folder keep their
  // published releases.
  ReleaseSite m_site{m_temp.path() / "site"};
};

// With neither state nor cache, one start has to go the whole way: fetch the manifest, download
// into the cache, copy into place, write the sidecar and record the release.
TEST_F(RuntimeInstallTest, FirstStartResolvesPlacesAndBootstraps) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes, {.sequence = 4});

  auto placed = start_runtime();
  ASSERT_THAT(placed, test::succeeded());
  EXPECT_EQ(*placed, signed_extracted_runtime_path(version_dir("1.0.0")));
  EXPECT_EQ(test::read_text(*placed), bytes);
  EXPECT_EQ(test::read_text(cached_artifact_path(version_dir("1.0.0"))), bytes);
  // The sidecar is the hex digest of the placed file followed by one line end. Later starts
  // compare this text with the file and with the signed digest, so its form is part of the
  // contract.
  EXPECT_EQ(test::read_text(runtime_sidecar_path(version_dir("1.0.0"))),
            crypto::sha256_hex(bytes) + "\n");
  EXPECT_NE(fs::status(*placed).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(platform::get_env("LUMETRA_MCP_RESOLVED_VERSION"))
      << "the environment is left alone";

  const UpdateState state = load_state();
  // Both optionals are read through below, so the test must stop here if either is empty.
  ASSERT_TRUE(state.active && state.last_known_good);
  EXPECT_EQ(state.active->version, "1.0.0");
  EXPECT_EQ(state.active->sha256, crypto::sha256_hex(bytes));
  // The first release fills both roles. There is no older one to fall back to, and leaving last
  // known good empty would give the next selection nothing to try after the active release.
  EXPECT_EQ(state.last_known_good, state.active);
  EXPECT_EQ(state.phase, UpdatePhase::UpToDate);
  // Taken from the sequence published above. From now on a manifest with a sequence below 4 counts
  // as a downgrade.
  EXPECT_EQ(state.highest_trusted_sequence, 4u);
}

// A second start must work offline and leave the disk alone. Request count, file time and state
// text are noted after the first start and compared after the second.
TEST_F(RuntimeInstallTest, SecondStartReusesCacheAndPlacedFileWithoutFetching) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  ASSERT_THAT(start_runtime(), test::succeeded());
  const std::string state_before = test::read_text(update_state_dir() / "state.json");
  // Comparing the content would not do: a start that needlessly copied the same bytes again would
  // pass. The write time shows whether the file was touched.
  const auto placed_time = fs::last_write_time(signed_extracted_runtime_path(version_dir("1.0.0")));
  const std::size_t requests_before = m_site.host().requests().size();

  ASSERT_THAT(start_runtime(), test::succeeded());
  // The count covers all paths of the site, so fetching just the manifest would fail this check
  // too.
  EXPECT_EQ(m_site.host().requests().size(), requests_before);
  EXPECT_EQ(fs::last_write_time(signed_extracted_runtime_path(version_dir("1.0.0"))), placed_time);
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), state_before);
}

// A placed copy is kept only if the file's digest, the sidecar and the digest of the signed
// release agree. The cases break this in different places and share one installation; the start in
// each round repairs it for the next.
TEST_F(RuntimeInstallTest, PlacedCopyIsReplacedUnlessSidecarMatchesFileAndSignedDigest) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes);
  ASSERT_THAT(start_runtime(), test::succeeded());
  const fs::path runtime = signed_extracted_runtime_path(version_dir("1.0.0"));
  const fs::path sidecar = runtime_sidecar_path(version_dir("1.0.0"));
  const std::string tampered = "#!/bin/sh\necho tampered\n";

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"placed file changed",
       [&] { m_temp.write(fs::relative(runtime, m_temp.path()).string(), tampered); }},
      {"sidecar deleted", [&] { fs::remove(sidecar); }},
      {"sidecar matches a tampered file",
       [&] {
         // File and sidecar are changed together so that they agree with each other. A check that
         // only compared these two would accept the pair; the signed digest is what exposes it.
         m_temp.write(fs::relative(runtime, m_temp.path()).string(), tampered);
         m_temp.write(fs::relative(sidecar, m_temp.path()).string(),
                      crypto::sha256_hex(tampered) + "\n");
       }},
  };
  for (const Case& c : cases) {
    c.damage();
    ASSERT_THAT(start_runtime(), test::succeeded()) << c.name;
    // The first start left an undamaged cached copy, and the placed file must hold those bytes
    // again, not merely be reported as an error.
    EXPECT_EQ(test::read_text(runtime), bytes) << c.name;
    EXPECT_EQ(test::read_text(sidecar), crypto::sha256_hex(bytes) + "\n") << c.name;
  }
}

TEST_F(RuntimeInstallTest, PinnedVersionResolvesItsOwnManifest) {
  // Not being the latest, 1.0.0 is reachable only through the manifest under its own version. The
  // unpinned first start therefore gets 2.0.0.
  m_site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 1, .latest = false});
  m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 2});
  ASSERT_THAT(start_runtime(), test::succeeded());
  EXPECT_EQ(load_state().active->version, "2.0.0");

  m_env.set("LUMETRA_MCP_VERSION", "1.0.0");
  // The first start raised the trusted sequence to 2, and release 1.0.0 was signed with sequence
  // 1. Without this permission the pinned version would be refused as older.
  m_env.set("LUMETRA_MCP_ALLOW_DOWNGRADE", "1");
  auto placed = start_runtime();
  ASSERT_THAT(placed, test::succeeded());
  EXPECT_EQ(*placed, signed_extracted_runtime_path(version_dir("1.0.0")));
  // Exactly one fetch of the versioned manifest shows that the pin changed the address asked, and
  // that the answer did not come from the manifest of the latest release.
  EXPECT_EQ(requests_for(ReleaseSite::path("manifests/1.0.0/manifest.json")), 1u);
  EXPECT_EQ(load_state().active->version, "1.0.0");
}

TEST_F(RuntimeInstallTest, PinnedVersionThatTheManifestDoesNotCarryFails) {
  m_site.publish("2.0.0", runtime_bytes("2.0.0"));
  // An explicit manifest address takes the place of the one derived from the pinned version. The
  // manifest found there is validly signed but carries 2.0.0, so only the comparison with the
  // requested version can stop it.
  m_env.set("LUMETRA_MCP_MANIFEST_URL", m_site.url() + "/manifest.json");
  m_env.set("LUMETRA_MCP_VERSION", "1.0.0");
  EXPECT_THAT(
      select_runtime_artifact(false),
      test::failed_with("signed manifest runtime 2.0.0 does not match requested version 1.0.0"));
}

// Staging only records that a release is ready; the cached file must still verify at the moment of
// selection. The test stages the same release twice, first without its cached file and then with
// it.
TEST_F(RuntimeInstallTest, StagedReleaseIsActivatedOnlyWithAValidCache) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 1});
  ASSERT_THAT(start_runtime(), test::succeeded());
  m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 2});
  // With false this would return 1.0.0, which is active and has a valid cache, and the new release
  // would not be seen.
  auto resolved = select_runtime_artifact(true);
  ASSERT_THAT(resolved, test::succeeded());
  const RuntimeArtifact next = *resolved;
  ASSERT_THAT(ensure_artifact_cached(next, false, ignore_notice), test::succeeded());
  {
    UpdateState state = load_state();
    // Does by hand what an update check does once its download is complete. The state is loaded,
    // changed and saved as a whole, so the active release recorded by the first start is kept.
    state.stage(runtime_record(next));
    ASSERT_THAT(state_store().save(state), test::succeeded());
  }

  // Removed after staging, so the state still promises a release that the disk no longer has.
  fs::remove(cached_artifact_path(version_dir("2.0.0")));
  auto without_cache = select_runtime_artifact(false);
  ASSERT_THAT(without_cache, test::succeeded());
  // Losing the staged copy must not stop the start. The selection goes on to the active release
  // and notes the reason in last_error.
  EXPECT_EQ(without_cache->version, "1.0.0");
  EXPECT_EQ(load_state().phase, UpdatePhase::UpToDate);
  EXPECT_FALSE(load_state().pending) << "fetched again by the next check";
  EXPECT_THAT(load_state().last_error.value_or(""), HasSubstr("2.0.0 has no valid cached copy"));

  ASSERT_THAT(ensure_artifact_cached(next, false, ignore_notice), test::succeeded());
  {
    // Staging has to be repeated, since the failed selection above dropped the pending release.
    // Restoring the cached file alone would not bring it back.
    UpdateState state = load_state();
    state.stage(runtime_record(next));
    ASSERT_THAT(state_store().save(state), test::succeeded());
  }
  auto with_cache = select_runtime_artifact(false);
  ASSERT_THAT(with_cache, test::succeeded());
  EXPECT_EQ(with_cache->version, "2.0.0");
  const UpdateState state = load_state();
  // Saved by the selection itself, before the new runtime is started. If the process dies after
  // this point, the next selection finds the phase and can roll back.
  EXPECT_EQ(state.phase, UpdatePhase::Restarting);
  // The release that was active is kept as previous, so there is something to return to.
  EXPECT_EQ(state.previous->version, "1.0.0");
  EXPECT_FALSE(platform::get_env("LUMETRA_MCP_RESOLVED_VERSION"));
}

// The choice among recorded releases: staged, then active, then last known good, each only
// when it matches the channel and its cache verifies; else the manifest. Only an interrupted
// activation, a staged release chosen and a staged release without a valid copy (dropped from
// pending) change the state file.
TEST_F(RuntimeInstallTest, SelectionPrefersRecordedReleasesWithAValidCache) {
  // The published versions are told apart by how they can be reached: 3.0.0 only as the latest,
  // 2.0.0 only when pinned. The version chosen thus shows which manifest was read.
  m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 2, .latest = false});
  m_site.publish("3.0.0", runtime_bytes("3.0.0"), {.sequence = 3});
  struct Case {
    const char* name;
    std::optional<std::string> channel; // LUMETRA_MCP_VERSION; none leaves it unset
    UpdatePhase phase = UpdatePhase::UpToDate;
    std::optional<std::string> pending;
    std::optional<std::string> active;
    std::optional<std::string> last_known_good;
    std::map<std::string, std::string> cache; // version -> cached bytes
    std::string chosen;
    bool resolves = false;            // the manifest is fetched
    std::optional<UpdatePhase> saved; // the phase saved, or none when the file is unchanged
  };
  const std::string damaged = "#!/bin/sh\necho damaged\n";
  const std::map<std::string, std::string> all = {{"0.9.0", runtime_bytes("0.9.0")},
                                                  {"1.0.0", runtime_bytes("1.0.0")},
                                                  {"2.0.0", runtime_bytes("2.0.0")}};
  // Works on a copy of the full cache, so one case's gaps do not carry over into another.
  const auto without = [&](std::initializer_list<const char*> versions) {
    auto cache = all;
    for (const char* version : versions) {
      cache.erase(version);
    }
    return cache;
  };
  // Three cases go against first expectation. Version "1.0" has matching bytes on disk but is
  // passed over, because only a semantic version has a folder name. Pinning 2.0.0 asks the
  // manifest even though its file is cached, because without a record there is no trusted digest
  // to check it against. And a restart interrupted on 2.0.0 gives 1.0.0 despite a good copy, since
  // the rollback clears the pending release before the choice is made.
  const Case cases[] = {
      {.name = "active with a valid cache",
       .active = "1.0.0",
       .last_known_good = "0.9.0",
       .cache = all,
       .chosen = "1.0.0"},
      {.name = "active cache missing",
       .active = "1.0.0",
       .last_known_good = "0.9.0",
       .cache = without({"1.0.0"}),
       .chosen = "0.9.0"},
      {.name = "active cache damaged",
       .active = "1.0.0",
       .last_known_good = "0.9.0",
       .cache = {{"1.0.0", damaged}, {"0.9.0", runtime_bytes("0.9.0")}},
       .chosen = "0.9.0"},
      {.name = "pinned to the last known good",
       .channel = "0.9.0",
       .active = "1.0.0",
       .last_known_good = "0.9.0",
       .cache = all,
       .chosen = "0.9.0"},
      {.name = "no usable cache resolves afresh",
       .active = "1.0.0",
       .last_known_good = "0.9.0",
       .chosen = "3.0.0",
       .resolves = true},
      {.name = "pinned to an unrecorded version resolves it",
       .channel = "2.0.0",
       .active = "1.0.0",
       .last_known_good = "0.9.0",
       .cache = all,
       .chosen = "2.0.0",
       .resolves = true},
      {.name = "no active release takes the last known good",
       .last_known_good = "0.9.0",
       .cache = all,
       .chosen = "0.9.0"},
      {.name = "active version not semantic",
       .active = "1.0",
       .last_known_good = "0.9.0",
       .cache = {{"1.0", runtime_bytes("1.0")}, {"0.9.0", runtime_bytes("0.9.0")}},
       .chosen = "0.9.0"},
      {.name = "staged with a valid cache begins its activation",
       .phase = UpdatePhase::Staged,
       .pending = "2.0.0",
       .active = "1.0.0",
       .last_known_good = "1.0.0",
       .cache = all,
       .chosen = "2.0.0",
       .saved = UpdatePhase::Restarting},
      {.name = "staged without a cache is dropped to be fetched again",
       .phase = UpdatePhase::Staged,
       .pending = "2.0.0",
       .active = "1.0.0",
       .last_known_good = "1.0.0",
       .cache = without({"2.0.0"}),
       .chosen = "1.0.0",
       .saved = UpdatePhase::UpToDate},
      {.name = "staged but pinned elsewhere stays staged",
       .channel = "1.0.0",
       .phase = UpdatePhase::Staged,
       .pending = "2.0.0",
       .active = "1.0.0",
       .last_known_good = "1.0.0",
       .cache = all,
       .chosen = "1.0.0"},
      {.name = "pending outside the staged phase is passed over",
       .phase = UpdatePhase::Checking,
       .pending = "2.0.0",
       .active = "1.0.0",
       .last_known_good = "1.0.0",
       .cache = all,
       .chosen = "1.0.0"},
      {.name = "interrupted restart is rolled back first",
       .phase = UpdatePhase::Restarting,
       .pending = "2.0.0",
       .active = "1.0.0",
       .last_known_good = "1.0.0",
       .cache = all,
       .chosen = "1.0.0",
       .saved = UpdatePhase::RolledBack},
  };
  for (const Case& c : cases) {
    // Clears cache and state of the case before. Without it a leftover copy could satisfy a case
    // that expects the cache to be empty.
    fs::remove_all(product_data_dir());
    for (const auto& [version, bytes] : c.cache) {
      // Spelled out: a version that is not semantic has no path of its own.
      const fs::path cached = product_data_dir() / "base" / version / "lumetra_mcp";
      m_temp.write(fs::relative(cached, m_temp.path()).string(), bytes);
    }
    UpdateState state = UpdateState::make_default();
    state.phase = c.phase;
    // Equal to the sequence of the records and below those of the published manifests, so no case
    // fails as a downgrade by accident.
    state.highest_trusted_sequence = 1;
    const auto record = [](const std::optional<std::string>& version) {
      return version ? std::optional(record_of(*version)) : std::nullopt;
    };
    state.pending = record(c.pending);
    state.active = record(c.active);
    state.last_known_good = record(c.last_known_good);
    ASSERT_THAT(state_store().save(state), test::succeeded()) << c.name;
    // Read after saving, so the later comparison is with the store's own output and a difference
    // means that the selection wrote the file.
    const std::string before = test::read_text(update_state_dir() / "state.json");
    // The variable outlives a round of the loop, so cases without a channel have to clear it or
    // they would inherit the pin of an earlier case.
    c.channel ? m_env.set("LUMETRA_MCP_VERSION", *c.channel) : m_env.unset("LUMETRA_MCP_VERSION");
    const std::size_t requests_before = m_site.host().requests().size();

    auto chosen = select_runtime_artifact(false);
    ASSERT_THAT(chosen, test::succeeded()) << c.name;
    EXPECT_EQ(chosen->version, c.chosen) << c.name;
    // Only whether requests were made matters, not how many, because one resolution fetches the
    // manifest and its signature.
    EXPECT_EQ(m_site.host().requests().size() > requests_before, c.resolves) << c.name;
    if (c.saved) {
      EXPECT_EQ(load_state().phase, *c.saved) << c.name;
    } else {
      EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), before) << c.name;
    }
  }
}

// What keeping the cache reports and whether it downloads.
TEST_F(RuntimeInstallTest, KeepingTheCacheDownloadsOnlyWhatIsMissingInvalidOrForced) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes);
  auto resolved = select_runtime_artifact(true);
  ASSERT_THAT(resolved, test::succeeded());
  const RuntimeArtifact artifact = *resolved;
  const fs::path cache = cached_artifact_path(version_dir("1.0.0"));
  std::string changed = bytes;
  // Flipping one bit keeps the length, so the size check passes and the digest has to find the
  // change.
  changed[5] = static_cast<char>(changed[5] ^ 1);
  const std::string downloading = "Downloading Lumetra MCP runtime 1.0.0...\n";
  // A bad copy produces two messages in a row, the reason and then the ordinary download line, so
  // the expected text is built from both. A missing file gives only the second, as there is
  // nothing to complain about.
  const auto notice = [&](const std::string& why) {
    return fmt::format(
        "Cached Lumetra MCP runtime 1.0.0 failed verification ({}); downloading a clean "
        "copy.\n{}",
        why, downloading);
  };
  struct Case {
    const char* name;
    std::optional<std::string> cached;
    bool force;
    std::string err;
  };
  // The shortened copy has a wrong digest as well as a wrong size, yet the size is what gets
  // reported, so size is checked first. Forcing a download of a valid copy prints no complaint,
  // since that copy did not fail.
  const Case cases[] = {
      {"missing", {}, false, downloading},
      {"one byte changed", changed, false, notice("downloaded runtime sha256 mismatch")},
      {"one byte short", bytes.substr(1), false,
       notice(fmt::format("downloaded runtime size mismatch: expected {}, got {}", bytes.size(),
                          bytes.size() - 1))},
      {"valid", bytes, false, ""},
      {"valid but forced", bytes, true, downloading},
  };
  for (const Case& c : cases) {
    // Removes the version's folder along with the file, so keeping the cache has to create the
    // folder again in the first case.
    fs::remove_all(cache.parent_path());
    if (c.cached) {
      m_temp.write(fs::relative(cache, m_temp.path()).string(), *c.cached);
    }
    const std::size_t downloads_before = requests_for(ReleaseSite::artifact_path("1.0.0"));
    std::string err;
    const Status kept = ensure_artifact_cached(
        artifact, c.force, {.err = [&err](std::string_view text) { err += text; }});
    ASSERT_THAT(kept, test::succeeded()) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    // The expected text doubles as the expected number of downloads: silence means none, and any
    // message means exactly one.
    EXPECT_EQ(requests_for(ReleaseSite::artifact_path("1.0.0")) - downloads_before,
              c.err.empty() ? 0u : 1u)
        << c.name;
    EXPECT_EQ(test::read_text(cache), bytes) << c.name;
    EXPECT_TRUE(cached_artifact_is_valid(artifact)) << c.name;
  }
}

// Each failing step of placement names itself, removes its own temporary file and records
// nothing. A path taken by a file or a folder of the wrong kind makes the step fail.
TEST_F(RuntimeInstallTest, PlacementFailuresNameTheirStepAndLeaveNoTemporaryFile) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  auto resolved = select_runtime_artifact(true);
  ASSERT_THAT(resolved, test::succeeded());
  const RuntimeArtifact artifact = *resolved;
  const auto file_at = [&](const fs::path& path) {
    m_temp.write(fs::relative(path, m_temp.path()).string(), "blocker");
  };
  // The inner folder makes the blocker non-empty. A step that tried to clear the path with a plain
  // remove would fail as well, instead of quietly making room.
  const auto folder_at = [](const fs::path& path) { fs::create_directories(path / "inside"); };
  struct Case {
    const char* name;
    std::function<void()> block;
    bool force;
    std::string error;
  };
  // The force flag decides which step meets the blocker. With a folder in place of the runtime, an
  // unforced placement first reads it to see whether it can be kept, and fails there. A forced one
  // skips that look and fails when it moves the new file onto the folder. The sidecar case
  // likewise needs force to get as far as writing.
  const Case cases[] = {
      {"lock directory", [&] { file_at(product_data_dir() / "locks"); }, false,
       "failed to create Lumetra MCP lock directory: "},
      {"lock file", [&] { folder_at(runtime_lock_path(version_dir("1.0.0"))); }, false,
       "failed to open Lumetra MCP runtime lock: "},
      {"cache directory", [&] { file_at(product_data_dir() / "base"); }, false,
       "failed to create Lumetra MCP data directory: "},
      {"cache installation", [&] { folder_at(cached_artifact_path(version_dir("1.0.0"))); }, true,
       "failed to install the runtime into the cache: "},
      {"runtime directory", [&] { file_at(product_data_dir() / "runtime"); }, false,
       "failed to create Lumetra MCP runtime directory: "},
      {"reading the placed runtime",
       [&] { folder_at(signed_extracted_runtime_path(version_dir("1.0.0"))); }, false,
       "failed to read extracted runtime cache: "},
      {"moving into place", [&] { folder_at(signed_extracted_runtime_path(version_dir("1.0.0"))); },
       true, "failed to atomically install extracted runtime: "},
      {"sidecar", [&] { folder_at(runtime_sidecar_path(version_dir("1.0.0"))); }, true,
       "failed to write runtime.sha256 sidecar: "},
  };
  for (const Case& c : cases) {
    fs::remove_all(product_data_dir());
    c.block();
    // Only the start of the message is fixed, because what follows the colon is the operating
    // system's own wording and differs between platforms.
    EXPECT_THAT(prepare_extracted_runtime(artifact, c.force, ignore_notice),
                test::failed_with(::testing::StartsWith(c.error)))
        << c.name;
    // The blocker lies below this folder, so the folder exists even if placement failed at its
    // first step; the iterator would throw on an absent one.
    for (const auto& entry : fs::recursive_directory_iterator(product_data_dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".download."), std::string::npos) << c.name << ": " << entry.path();
      EXPECT_EQ(name.find(".extracting."), std::string::npos) << c.name << ": " << entry.path();
    }
    // Recording comes after the files are in place. Even when only the sidecar fails, the state
    // must not name a release whose placement did not finish.
    EXPECT_FALSE(fs::exists(update_state_dir() / "state.json")) << c.name;
  }
}

// A placement downloads under the version's lock, so another placement of it waits; the
// selection resolves (network included) without the update-state lock, which no start waits
// for while a fetch runs.
TEST_F(RuntimeInstallTest, OnlyThePlacementLockIsHeldAcrossANetworkFetch) {
  using namespace std::chrono_literals;
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  // Done before any delay is set, so that the placement case has an artifact at hand and its only
  // slow request is the download.
  auto resolved = select_runtime_artifact(true);
  ASSERT_THAT(resolved, test::succeeded());
  const RuntimeArtifact artifact = *resolved;
  struct Case {
    const char* name;
    std::string slow_path;
    fs::path lock;
    std::function<std::string()> run; // the error's display, empty on success
    bool held = true;                 // the lock is held while the fetch waits
  };
  // Generic because the two calls return different result types, while the table needs one
  // function type.
  const auto error_of = [](const auto& result) {
    return result ? std::string() : result.error().display();
  };
  const Case cases[] = {
      {"selection", ReleaseSite::path("manifest.json"), state_store().lock_path(),
       [&] { return error_of(select_runtime_artifact(true)); }, false},
      {"placement", ReleaseSite::artifact_path("1.0.0"), runtime_lock_path(version_dir("1.0.0")),
       [&] { return error_of(prepare_extracted_runtime(artifact, true, ignore_notice)); }},
  };
  for (const Case& c : cases) {
    // The delay holds the fetch open long enough to look at the lock while it is in progress.
    m_site.host().set_behaviour(c.slow_path, {.delay = 1s});
    const std::size_t asked_before = requests_for(c.slow_path);
    std::string error;
    std::thread runner([&] { error = c.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Once the request is logged, the runner is waiting for the answer. Probing earlier could find
    // a lock that was simply not taken yet. The deadline keeps the loop from running on if the
    // request does not come.
    while (requests_for(c.slow_path) == asked_before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    auto other = platform::FileLock::open(c.lock);
    ASSERT_THAT(other, test::succeeded()) << c.name;
    // Where the lock is expected to be free, this call takes it and keeps it. The selection then
    // has to finish while the test holds the update-state lock, so it would also be noticed if it
    // asked for that lock after the fetch.
    EXPECT_THAT(other->try_lock(), test::has_value(!c.held)) << c.name;
    // Must come before error is read, because the other thread writes it.
    runner.join();
    EXPECT_EQ(error, "") << c.name;
    // For the placement this shows that the lock was given back once the call had returned.
    EXPECT_THAT(other->try_lock(), test::has_value(true)) << c.name;
    // Otherwise the delay on the manifest would carry over into the next case.
    m_site.host().clear_behaviours();
  }
}

TEST_F(RuntimeInstallTest, SignatureTextIsTrimmedOfWhiteSpaceBeforeDecoding) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  std::string signature = test::read_text(m_site.root() / "lumetra-mcp" / "manifest.sig");
  // The line ends of the stored file are taken off so that the bodies below hold only the white
  // space they are meant to test.
  while (!signature.empty() && signature.back() == '\n') {
    signature.pop_back();
  }
  // The third body uses an em space and a no-break space, which are several bytes each in UTF-8.
  // Trimming only ASCII white space would leave them in place, and decoding would fail.
  for (const std::string& body :
       {"  " + signature + "  ", "\t" + signature + "\r\n", "\u2003" + signature + "\u00a0\n"}) {
    // Only the signature is replaced; the manifest is still served from the site, so the trimmed
    // text must verify against the real bytes.
    m_site.host().set_behaviour(ReleaseSite::path("manifest.sig"), {.body = body});
    EXPECT_THAT(select_runtime_artifact(true), test::succeeded()) << body;
  }
}

TEST_F(RuntimeInstallTest, InterruptedActivationIsRolledBackEvenWhenSelectionFails) {
  UpdateState state = UpdateState::make_default();
  state.pending = RuntimeRecord{.version = "9.9.9", .sha256 = std::string(64, 'a')};
  // An activation can be cut off while validating as well as while restarting, and both phases
  // call for a rollback. The selection table covers the other one.
  state.phase = UpdatePhase::Validating;
  ASSERT_THAT(state_store().save(state), test::succeeded());

  // The rollback is saved before the manifest is asked for. Were it saved only with a successful
  // choice, this failure would leave the unfinished activation in the state.
  EXPECT_THAT(select_runtime_artifact(false), test::failed()); // nothing is published
  const UpdateState after = load_state();
  EXPECT_EQ(after.phase, UpdatePhase::RolledBack);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.last_error, "recovered an interrupted runtime activation");
}

TEST_F(RuntimeInstallTest, PlacementDoesNotTouchAStateWithAPendingRelease) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  UpdateState state = UpdateState::make_default();
  // Release 3.0.0 has no cached copy. A plain selection would drop it from pending for that
  // reason, so the unchanged file below also shows that this path does not pass through that step.
  state.pending = RuntimeRecord{.version = "3.0.0", .sha256 = std::string(64, 'b')};
  state.phase = UpdatePhase::Staged;
  ASSERT_THAT(state_store().save(state), test::succeeded());
  const std::string before = test::read_text(update_state_dir() / "state.json");

  // Resolves and places 1.0.0 while another release waits. Recording 1.0.0 as a first installation
  // here would overwrite the staged update.
  ASSERT_THAT(ensure_base(ignore_notice), test::succeeded());
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), before);
}

// A start that chose the active release while another process was activating a newer one
// places it after that activation committed: the release it runs is one the state already
// knows, so the state stays as the commit left it and the start goes on. A release the state
// does not know, older than the trusted sequence, is still refused.
TEST_F(RuntimeInstallTest, APlacementOvertakenByACommitLeavesTheStateAsItIs) {
  // Bootstrapping from a record with sequence 2 also sets the trusted sequence to 2, the number
  // the refusal below quotes.
  UpdateState committed = UpdateState::bootstrap(record_of("2.0.0", 2));
  committed.previous = record_of("1.0.0", 1);
  ASSERT_THAT(state_store().save(committed), test::succeeded());
  const std::string before = test::read_text(update_state_dir() / "state.json");

  // Sequence 1 is below the trusted 2, so the sequence alone would refuse it. It passes because
  // the state lists 1.0.0 as previous.
  EXPECT_THAT(persist_bootstrap(runtime_artifact_from_record(record_of("1.0.0", 1))),
              test::succeeded());
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), before);

  // Has the same sequence 1 as the release accepted above but appears nowhere in the state. That
  // is the only difference that matters, so being known is what exempts a release from the
  // sequence check.
  EXPECT_THAT(persist_bootstrap(runtime_artifact_from_record(record_of("1.5.0", 1))),
              test::failed_with("release manifest sequence 1 is older than trusted sequence 2"));
  // A refusal must not write either, so the trusted sequence and the active release stay as
  // committed.
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), before);
}

} // namespace
} // namespace lumetra::runtime
