// `lumetra-mcp install-base` end to end: the built binary against a release host on
// 127.0.0.1.
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"

#include "runtime/sha256.hpp"
#include "runtime/update_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built binary's `install-base` against a local release host and checks exit codes, exact
// messages, the files left in the data folder and the requests the host saw. A test publishes
// releases, may make the host hold or drip an artifact, then runs the binary one or more times. A
// download shows up first under `base` and the runtime that is run under `runtime`, each in a
// folder per version. The host's request log tells the tests when a child process has reached its
// download, so they can act in the middle of it.
class InstallBaseTest : public PrivateInstallTest {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  RunOptions options() const { return RunOptions{.args = {"install-base"}, .env = release_env()}; }
  fs::path cached(const std::string& version) const {
    return data() / "base" / version / "lumetra_mcp";
  }
  fs::path placed(const std::string& version) const {
    return data() / "runtime" / version / "lumetra_mcp";
  }
  // Counts repeats too, over the whole log, so a caller that reuses a path compares with an
  // earlier count.
  std::size_t requests_for(const std::string& path) {
    const auto paths = m_site.host().paths();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder yields an empty list instead of an exception. The
    // order of entries is unspecified, so tests that expect several names compare them unordered.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Waits until the host has been asked for `path` more than `before` times.
  bool wait_for_request(const std::string& path, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (requests_for(path) > before) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// An install of an older release that was overtaken while it downloaded must not roll the
// machine back: the newer release stays active unless downgrades are allowed.
TEST_F(InstallBaseTest, AnOvertakenInstallDoesNotRollBackTheNewerRelease) {
  for (const bool allow_downgrade : {false, true}) {
    SCOPED_TRACE(allow_downgrade ? "downgrade allowed" : "downgrade refused");
    // A fresh data home for each pass; otherwise the second would start with sequence 9 already
    // recorded by the first.
    const TempDir data_home("data-home");
    RunOptions run = options();
    run.env["XDG_DATA_HOME"] = data_home.path().string();
    if (allow_downgrade) {
      run.env["LUMETRA_MCP_ALLOW_DOWNGRADE"] = "1";
    }
    m_site.host().clear_behaviours();
    m_site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 5});
    m_site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.hold = true});
    // In the second pass the log already holds the first pass's request, so the wait must look for
    // one more than this.
    const std::size_t asked_before = requests_for(ReleaseSite::artifact_path("1.0.0"));
    RunResult older;
    std::thread first([&] { older = run_lumetra(run); });
    // The older install has resolved sequence 5 and waits for its artifact.
    const bool asked = wait_for_request(ReleaseSite::artifact_path("1.0.0"), asked_before);
    m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 9});
    // Runs to its end while the older install is still held, so sequence 9 is recorded before the
    // older one goes on. It is skipped if the older install never asked for its artifact.
    const RunResult newer = asked ? run_lumetra(run) : RunResult{};
    m_site.host().release_held();
    // The join comes before the first ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable would terminate the whole test program. It also makes `older`
    // ready to read.
    first.join();
    ASSERT_TRUE(asked);
    ASSERT_EQ(newer.exit_code, 0) << newer.err;

    auto recorded = runtime::UpdateState::deserialize(
        read_text(data_home.path() / "lumetra-mcp" / "update" / "state.json"));
    ASSERT_TRUE(recorded.has_value());
    ASSERT_TRUE(recorded->active && recorded->last_known_good);
    if (allow_downgrade) {
      EXPECT_EQ(older.exit_code, 0) << older.err;
      EXPECT_EQ(recorded->active->version, "1.0.0");
    } else {
      EXPECT_EQ(older.exit_code, 1);
      EXPECT_EQ(older.err,
                "Downloading Lumetra MCP runtime 1.0.0...\n"
                "lumetra-mcp: release manifest sequence 5 is older than trusted sequence 9\n");
      EXPECT_EQ(recorded->active->version, "2.0.0");
      EXPECT_EQ(recorded->last_known_good->version, "2.0.0");
    }
    // Holds in both passes: an allowed downgrade changes the active version to 1.0.0 but does not
    // lower the highest trusted sequence from 9 to 5.
    EXPECT_EQ(recorded->highest_trusted_sequence, 9u);
  }
}

TEST_F(InstallBaseTest, DownloadsVerifiesCachesAndPlaces) {
  const std::string bytes = runtime_bytes("1.0.0");
  m_site.publish("1.0.0", bytes);

  const fs::path witness = m_temp.path() / "placed-by-run-1";
  for (int run = 1; run <= 2; ++run) {
    if (run == 2) {
      // The second name keeps the first run's file alive, so its identity can be compared after
      // run 2. If the file were rewritten in place, both names would still lead to the same file
      // and the check after the loop would fail.
      fs::create_hard_link(placed("1.0.0"), witness);
    }
    const RunResult result = run_lumetra(options());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Downloading Lumetra MCP runtime 1.0.0...\n");
    EXPECT_EQ(read_text(cached("1.0.0")), bytes);
    EXPECT_EQ(read_text(placed("1.0.0")), bytes);
    EXPECT_EQ(read_text(data() / "runtime" / "1.0.0" / "lumetra_mcp.sha256"),
              runtime::crypto::sha256_hex(bytes) + "\n");
    // install-base always fetches afresh: once per run.
    EXPECT_EQ(requests_for(ReleaseSite::artifact_path("1.0.0")), static_cast<std::size_t>(run));
  }
  // ...and rewrites a placed runtime that was valid: a new file took its name.
  EXPECT_FALSE(fs::equivalent(placed("1.0.0"), witness));
  const RunResult placed_run = run_process(placed("1.0.0"), {});
  EXPECT_EQ(placed_run.out, "runtime 1.0.0\n");
}

// What this program makes in the data folder is the user's alone: other local users can
// neither enter its folders nor open its lock files (and so never hold a lock).
TEST_F(InstallBaseTest, ItsFoldersAndLockFilesArePrivate) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  const RunResult result = run_lumetra(options());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::size_t locks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    // The mask keeps the nine rwx bits and drops set-uid, set-gid and sticky, which a folder may
    // inherit from its parent.
    const fs::perms mode = entry.status().permissions() & fs::perms::all;
    if (entry.is_directory()) {
      EXPECT_EQ(mode, fs::perms(0700)) << entry.path();
    } else if (entry.path().extension() == ".lock") {
      ++locks;
      EXPECT_EQ(mode, fs::perms(0600)) << entry.path();
    }
  }
  // Without a minimum count the loop would also pass if it met no lock file at all.
  EXPECT_GE(locks, 2u) << "update.lock and the placement lock";
  // The recursive iterator does not yield the folder it starts from, so that one is checked on its
  // own.
  EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(InstallBaseTest, PinnedVersionPicksItsManifest) {
  m_site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 1, .latest = false});
  m_site.publish("2.0.0", runtime_bytes("2.0.0"), {.sequence = 2});
  RunOptions pinned = options();
  pinned.env["LUMETRA_MCP_VERSION"] = "1.0.0";
  const RunResult result = run_lumetra(pinned);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(requests_for(ReleaseSite::path("manifests/1.0.0/manifest.json")), 1u);
  // The pin leads straight to the version's own manifest; the general one, which would offer
  // 2.0.0, is not even asked for.
  EXPECT_EQ(requests_for(ReleaseSite::path("manifest.json")), 0u);
  EXPECT_EQ(read_text(placed("1.0.0")), runtime_bytes("1.0.0"));
  EXPECT_FALSE(fs::exists(placed("2.0.0")));
}

TEST_F(InstallBaseTest, FaultsPrintOneLineAndExitOne) {
  // The byte is changed after signing, so the signature no longer matches what the host serves.
  m_site.publish("1.0.0", runtime_bytes("1.0.0"),
                 {.hooks = {.after_signing = [](std::string& bytes) { bytes[0] = ' '; }}});
  const RunResult result = run_lumetra(options());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumetra-mcp: manifest signature verification failed\n");
  EXPECT_FALSE(fs::exists(data() / "runtime"));

  RunOptions secure = options();
  secure.env.erase("LUMETRA_MCP_ALLOW_INSECURE_UPDATES");
  // Publishing again replaces the spoilt manifest, so the plain HTTP address is what the second
  // run is refused for.
  m_site.publish("1.0.0", runtime_bytes("1.0.0"));
  const RunResult insecure = run_lumetra(secure);
  EXPECT_EQ(insecure.exit_code, 1);
  EXPECT_EQ(insecure.err, "lumetra-mcp: artifact URL must use HTTPS\n");
}

// Killed downloads leave their temporary files; the next run of that version removes them,
// and those of a killed placement, before it starts.
TEST_F(InstallBaseTest, KilledDownloadsLeaveNothingAfterTheNextRun) {
  // The padding makes the download last: 64 KiB at 4096 bytes every 50 ms is 16 portions, about
  // 0.8 seconds in which to kill it.
  const std::string bytes = runtime_bytes("1.0.0") + std::string(64 * 1024, '#');
  m_site.publish("1.0.0", bytes);
  m_site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                              {.drip_bytes = 4096, .drip_interval = 50ms});
  for (int kill = 1; kill <= 2; ++kill) {
    BackgroundProcess install(lumetra_binary(), options());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
      std::size_t sent = 0;
      for (const auto& request : m_site.host().requests()) {
        if (request.path == ReleaseSite::artifact_path("1.0.0") && request.bytes_sent > 0) {
          ++sent;
        }
      }
      // Requests of earlier passes stay in the log, so the second pass waits for two that have
      // sent bytes. One alone would be the download already killed.
      started = sent == static_cast<std::size_t>(kill);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started);
    // SIGKILL cannot be caught, so the process has no chance to remove its temporary file.
    install.kill(SIGKILL);
    EXPECT_EQ(install.wait(10s), -1);
  }
  EXPECT_FALSE(fs::exists(cached("1.0.0")));
  EXPECT_FALSE(fs::exists(placed("1.0.0")));
  // Each run removes what the one before left: the second killed download removed the
  // first one's file.
  EXPECT_THAT(names_in(cached("1.0.0").parent_path()),
              ::testing::ElementsAre(::testing::StartsWith("lumetra_mcp.download.")));
  // What a placement killed while it copied would have left.
  fs::create_directories(placed("1.0.0").parent_path());
  std::ofstream(placed("1.0.0").string() + ".extracting.999999.0") << "partial";

  m_site.host().clear_behaviours();
  const RunResult later = run_lumetra(options());
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(read_text(cached("1.0.0")), bytes);
  EXPECT_EQ(read_text(placed("1.0.0")), bytes);
  EXPECT_THAT(names_in(cached("1.0.0").parent_path()), ::testing::ElementsAre("lumetra_mcp"));
  EXPECT_THAT(names_in(placed("1.0.0").parent_path()),
              ::testing::UnorderedElementsAre("lumetra_mcp", "lumetra_mcp.sha256"));
}

TEST_F(InstallBaseTest, TwoProcessesPlacingOneVersionEndWithOneVerifiedRuntime) {
  // 256 KiB in portions of 32 KiB every 5 ms is 8 portions, some 40 ms, which gives the two
  // downloads time to overlap.
  const std::string bytes = runtime_bytes("1.0.0") + std::string(256 * 1024, '#');
  m_site.publish("1.0.0", bytes);
  m_site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                              {.drip_bytes = 32 * 1024, .drip_interval = 5ms});
  RunResult first;
  RunResult second;
  std::thread other([&] { second = run_lumetra(options()); });
  first = run_lumetra(options());
  // `second` is written by the other thread and may be read only after this join.
  other.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(read_text(placed("1.0.0")), bytes);
  EXPECT_EQ(read_text(data() / "runtime" / "1.0.0" / "lumetra_mcp.sha256"),
            runtime::crypto::sha256_hex(bytes) + "\n");
  // The exact list also shows that neither process left a temporary file beside the runtime.
  EXPECT_THAT(names_in(placed("1.0.0").parent_path()),
              ::testing::UnorderedElementsAre("lumetra_mcp", "lumetra_mcp.sha256"));
}

} // namespace
} // namespace lumetra::test
