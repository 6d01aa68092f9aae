// Updates against a release host that misbehaves, end to end through the built binary: a
// download that crawls, transfers that are spoiled, cached and placed copies that are damaged
// or replaced by links, no host at all. Whatever happens, the installed release keeps
// starting, and every failure is said with its cause.
#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/small_filesystem.hpp"
#include "support/standin_runtime.hpp"

#include "platform/constants.hpp"
#include "runtime/state_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class UpdateHostileHostTest : public PrivateInstallTest {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  RunOptions options(std::vector<std::string> args, const Env& extra = {}) const {
    Env env = release_env({{"LUMETRA_PORT", std::to_string(m_port)}});
    for (const auto& [name, value] : extra) {
      env[name] = value;
    }
    return RunOptions{.args = std::move(args), .env = std::move(env), .timeout = 120s};
  }
  RunResult run(std::vector<std::string> args, const Env& extra = {}) const {
    return run_lumetra(options(std::move(args), extra));
  }
  runtime::StateStore store() const { return runtime::StateStore(data() / "update"); }
  runtime::UpdateState state() const {
    auto loaded = store().load();
    return loaded && *loaded ? **loaded : runtime::UpdateState::make_default();
  }
  // 1.0.0 installed and recorded as active; 2.0.0 published as the newest release.
  void install_first_then_publish_second() {
    publish_standin(m_site, "1.0.0", {.sequence = 1});
    const RunResult installed = run({"install-base"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    publish_standin(m_site, "2.0.0", {.sequence = 2});
  }
  // Body bytes the host has sent for the artifact of `version` so far.
  std::uint64_t artifact_bytes_sent(const std::string& version) {
    std::uint64_t sent = 0;
    for (const LoggedRequest& request : m_site.host().requests()) {
      if (request.path == ReleaseSite::artifact_path(version)) {
        sent += request.bytes_sent;
      }
    }
    return sent;
  }
  void drip_artifact(const std::string& version) {
    // 2 KB a second: above the stall rule, so nothing but its end ends the transfer.
    m_site.host().set_behaviour(ReleaseSite::artifact_path(version),
                                {.drip_bytes = 2048, .drip_interval = 1000ms});
  }

  fs::path cached(const std::string& version) const {
    return data() / "base" / version / platform::runtime_file_name();
  }
  fs::path placed(const std::string& version) const {
    return data() / "runtime" / version / platform::runtime_file_name();
  }
  fs::path sidecar(const std::string& version) const {
    fs::path path = placed(version);
    return path.replace_extension("sha256");
  }
  std::string published(const std::string& version) const {
    return read_text(m_site.root() / fs::path(ReleaseSite::artifact_path(version)).relative_path());
  }
  std::size_t artifact_requests(const std::string& version) {
    const auto paths = m_site.host().paths();
    return static_cast<std::size_t>(std::ranges::count(paths, ReleaseSite::artifact_path(version)));
  }
  static void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  static void damage(const fs::path& file) {
    std::string bytes = read_text(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    write_file(file, bytes);
  }
  // The release of the runtime started last, as the stand-in's event log tells.
  std::string last_started_version() const {
    std::string last_started;
    for (const auto& event : read_events(events_file())) {
      if (event.value("event", "") == "start" && event.contains("env")) {
        last_started = event["env"].value("LUMETRA_MCP_VERSION", "");
      }
    }
    return last_started;
  }
  // `start`, checked to run `version`, then `stop`.
  void start_runs(const std::string& version, const Env& extra = {}) {
    const RunResult started = run({"start"}, extra);
    remember_service();
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(last_started_version(), version);
    EXPECT_EQ(run({"stop"}).exit_code, 0);
  }

  std::uint16_t m_port = free_port();
};

// A download in progress, by `update` or by the update worker of an editor's `serve` over
// its standard streams, holds nothing that a start of the installed release needs.
TEST_F(UpdateHostileHostTest, ASlowDownloadNeverHoldsUpAStartOfTheInstalledRelease) {
  install_first_then_publish_second();
  drip_artifact("2.0.0");
  struct Row {
    std::string name;
    std::vector<std::string> args;
    Env env;
  };
  const std::vector<Row> rows = {
      {"update", {"update"}, {}},
      {"stdio worker",
       {"serve", "--stdio"},
       {{"LUMETRA_MCP_AUTO_UPDATE", "1"}, {"LUMETRA_MCP_UPDATE_INTERVAL_SECONDS", "1"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions slow = options(row.args, row.env);
    slow.open_input = true;
    slow.stderr_file = m_temp.path() / "slow-stderr.txt";
    const std::uint64_t before = artifact_bytes_sent("2.0.0");
    BackgroundProcess downloading(lumetra_binary(), slow);
    remember(downloading.pid());
    ASSERT_TRUE(eventually([&] { return artifact_bytes_sent("2.0.0") > before; }, 60s))
        << read_text(slow.stderr_file);

    const auto started_at = std::chrono::steady_clock::now();
    const RunResult started = run({"start"});
    remember_service();
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_THAT(started.err, Not(HasSubstr("waiting for the runtime update lock")));
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 30s);
    EXPECT_EQ(state().active->version, "1.0.0");
    EXPECT_FALSE(state().pending) << "the download is still on its way";
    EXPECT_EQ(run({"stop"}).exit_code, 0);
    downloading.kill(SIGKILL);
    (void)downloading.wait(30s);
  }
}

// A failed `update` says why, with a way out that fits the cause, and leaves the phase where
// it stood before the attempt.
TEST_F(UpdateHostileHostTest, AFailedUpdateSaysWhyAndLeavesThePhaseAsItWas) {
  // The data folder is a disk with room for the installed release and half of the next one.
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  const std::uint64_t release_bytes = published("1.0.0").size();
  const SmallFilesystem disk(data(), (5 * release_bytes / 2) + (1024 * 1024));
  const RunResult installed = run({"install-base"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  const runtime::UpdatePhase phase_before = state().phase;
  struct Row {
    std::string name;
    std::string path;
    HostBehaviour behaviour;
    std::string cause;
    std::string way_out;
    bool checked = true; // the update check ran (the launcher's own look at the host did not fail)
    bool full_disk = false; // the host serves well; the release does not fit on the disk
  };
  const std::string connection = "  Check your connection and try again.\n";
  const std::vector<Row> rows = {
      {"artifact cut short",
       ReleaseSite::artifact_path("2.0.0"),
       {.truncate_after = 4096},
       "failed to read runtime response",
       connection},
      {"artifact 404",
       ReleaseSite::artifact_path("2.0.0"),
       {.status = 404},
       fmt::format("download returned non-success status for {}/base/2.0.0", m_site.url()),
       connection},
      {"manifest 500",
       ReleaseSite::path("manifest.json"),
       {.status = 500},
       "manifest returned non-success status",
       connection,
       false},
      // Last: it is skipped where no file system can be mounted.
      {"full disk",
       "",
       {},
       "No space left on device",
       "  Free some disk space and try again.\n",
       true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.full_disk && !disk.mounted()) {
      GTEST_SKIP() << "no small file system can be mounted here: " << disk.why_not();
    }
    m_site.host().clear_behaviours();
    if (!row.path.empty()) {
      m_site.host().set_behaviour(row.path, row.behaviour);
    }
    const RunResult failed = run({"update"});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_THAT(failed.out, HasSubstr("  ✘ Engine    update failed: "));
    EXPECT_THAT(failed.out, HasSubstr(row.cause));
    EXPECT_THAT(failed.out, HasSubstr("\n\n" + row.way_out));
    EXPECT_EQ(state().phase, phase_before);
    EXPECT_FALSE(state().pending);
    if (row.checked) {
      EXPECT_THAT(state().last_error.value_or(""), HasSubstr(row.cause));
    }
    const RunResult status = run({"update", "status"});
    EXPECT_THAT(status.out, Not(HasSubstr("Downloading")));
    const fs::path partial = cached("2.0.0").parent_path();
    EXPECT_TRUE(!fs::exists(partial) || fs::is_empty(partial)) << "nothing of it stays on the disk";
  }
}

// A staged release whose cached copy was damaged is fetched again, by the next check or after
// a start that found it unusable, and is never announced as staged while it cannot run.
TEST_F(UpdateHostileHostTest, AStagedReleaseWithADamagedCachedCopyIsFetchedAgain) {
  install_first_then_publish_second();
  ASSERT_EQ(run({"update"}).exit_code, 0);
  ASSERT_EQ(state().pending->version, "2.0.0");

  damage(cached("2.0.0"));
  std::size_t fetched = artifact_requests("2.0.0");
  const RunResult again = run({"update"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("2.0.0 staged"));
  EXPECT_EQ(artifact_requests("2.0.0"), fetched + 1) << again.err;
  EXPECT_EQ(read_text(cached("2.0.0")), published("2.0.0"));

  damage(cached("2.0.0"));
  start_runs("1.0.0");
  EXPECT_FALSE(state().pending) << "a staged release that cannot run is no longer pending";
  EXPECT_THAT(state().last_error.value_or(""), HasSubstr("2.0.0 has no valid cached copy"));
  fetched = artifact_requests("2.0.0");
  const RunResult refetched = run({"update"});
  EXPECT_THAT(refetched.out, HasSubstr("2.0.0 staged"));
  EXPECT_EQ(artifact_requests("2.0.0"), fetched + 1);
  EXPECT_EQ(state().pending->version, "2.0.0");
}

// A start that activates a staged release waits as long as that release's validation may
// take, longer than a start of the installed release is given, and says how the activation
// ended: committed, or rolled back with its cause.
TEST_F(UpdateHostileHostTest, AStartThatActivatesAReleaseWaitsForItsOutcomeAndSaysIt) {
  install_first_then_publish_second();
  // Validations run longer than an ordinary start may take to be healthy.
  const Env bounds = {{"LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS", "16"},
                      {"LUMETRA_MCP_TEST_START_WAIT_MS", "6000"}};
  struct Row {
    std::string name;
    nlohmann::json faults; // of release 2.0.0
    std::string runs;      // the release active and running afterwards
    runtime::UpdatePhase phase;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"never ready",
       {{"never_ready", true}},
       "1.0.0",
       runtime::UpdatePhase::RolledBack,
       "",
       "⚠ Lumetra MCP runtime 2.0.0 failed validation and was rolled back to 1.0.0: activation "
       "failed: runtime did not pass health validation within 16 seconds: health contract "
       "mismatch (status=starting, product=lumetra-mcp, version=2.0.0, database_schema=1)\n"},
      {"ready after the ordinary bound",
       {{"ready_after_ms", 9000}},
       "2.0.0",
       runtime::UpdatePhase::Updated,
       "✔ Lumetra MCP runtime 2.0.0 passed health validation and is active.\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_faults(faults_file(), {{"versions", {{"2.0.0", row.faults}}}});
    const RunResult staged = run({"update"});
    ASSERT_THAT(staged.out, HasSubstr("2.0.0 staged")) << staged.err;
    const RunResult started = run({"start"}, bounds);
    remember_service();
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_THAT(started.out, HasSubstr(row.out));
    EXPECT_THAT(started.err, HasSubstr(row.err));
    EXPECT_THAT(started.out, HasSubstr("✔ Lumetra MCP is running — PID"));
    const runtime::UpdateState after = state();
    EXPECT_EQ(after.phase, row.phase);
    EXPECT_FALSE(after.pending);
    ASSERT_TRUE(after.active);
    EXPECT_EQ(after.active->version, row.runs);
    EXPECT_EQ(last_started_version(), row.runs);
    EXPECT_EQ(run({"stop"}).exit_code, 0);
  }
}

// With the cached copy gone or damaged and no host, the verified placed copy still starts.
TEST_F(UpdateHostileHostTest, OfflineTheVerifiedPlacedCopyStarts) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  const Env offline = {{"LUMETRA_MCP_BASE_URL", fmt::format("http://127.0.0.1:{}/x", free_port())}};
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "cached copy removed" : "cached copy damaged");
    if (remove) {
      fs::remove(cached("1.0.0"));
    } else {
      write_file(cached("1.0.0"), "damaged");
    }
    start_runs("1.0.0", offline);
    EXPECT_EQ(state().active->version, "1.0.0");
  }
}

// A link in the data folder is replaced, never written through, whoever writes there.
TEST_F(UpdateHostileHostTest, ALinkInTheDataFolderIsReplacedNotWrittenThrough) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  const fs::path outside = m_temp.path() / "outside.txt";
  const std::vector<std::pair<std::string, fs::path>> links = {
      {"cache file", cached("1.0.0")},
      {"placed runtime", placed("1.0.0")},
      {"sidecar", sidecar("1.0.0")},
  };
  for (const auto& [name, link] : links) {
    for (const std::string command : {"install-base", "start"}) {
      SCOPED_TRACE(name + " / " + command);
      write_file(outside, "someone else's file\n");
      fs::remove(link);
      fs::create_symlink(outside, link);
      if (command == "start") {
        if (link == cached("1.0.0")) {
          write_file(sidecar("1.0.0"), "0\n"); // so that the start places a copy again
        }
        start_runs("1.0.0");
      } else {
        const RunResult installed = run({"install-base"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
      }
      EXPECT_EQ(read_text(outside), "someone else's file\n");
      EXPECT_FALSE(fs::is_symlink(link)) << "the link itself is replaced";
      EXPECT_EQ(read_text(placed("1.0.0")), published("1.0.0"));
    }
  }
}

// A transfer that did not bring the artifact whole, as a 200 in the identity encoding, is a
// passing fault: the update worker retries it and stages the release once the host serves it
// well. A release that is held back is said so, with its cause and the way to try it anyway.
TEST_F(UpdateHostileHostTest, ASpoiledTransferIsRetriedAndAHeldBackReleaseIsSaidSo) {
  install_first_then_publish_second();
  const std::string whole = published("2.0.0");
  struct Row {
    std::string name;
    HostBehaviour behaviour;
  };
  const std::vector<Row> rows = {
      {"gzip nobody asked for",
       {.body = "\x1f\x8b\x08" + whole.substr(0, 4096), .headers = {{"Content-Encoding", "gzip"}}}},
      {"close-delimited body cut at 1 MB",
       {.truncate_after = 1024 * 1024, .declare_length = false}},
      {"206 to a plain GET", {.status = 206, .body = whole.substr(0, 4096)}},
  };
  const Env worker = {{"LUMETRA_MCP_AUTO_UPDATE", "1"},
                      {"LUMETRA_MCP_UPDATE_INTERVAL_SECONDS", "1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime::UpdateState reset = state();
    reset.pending.reset();
    reset.last_failure.reset();
    reset.record_check(runtime::UpdatePhase::UpToDate, std::nullopt);
    ASSERT_TRUE(store().save(reset));
    fs::remove_all(data() / "base" / "2.0.0");
    m_site.host().clear_behaviours();
    m_site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"), row.behaviour);
    const std::size_t before = artifact_requests("2.0.0");
    RunOptions serving = options({"serve", "--stdio"}, worker);
    serving.open_input = true;
    serving.stderr_file = m_temp.path() / "worker-stderr.txt";
    BackgroundProcess serve(lumetra_binary(), serving);
    remember(serve.pid());
    ASSERT_TRUE(eventually(
        [&] {
          return artifact_requests("2.0.0") > before &&
                 state().phase == runtime::UpdatePhase::Failed;
        },
        60s))
        << read_text(serving.stderr_file);
    EXPECT_FALSE(state().last_failure) << "a passing fault holds nothing back";
    m_site.host().clear_behaviours();
    EXPECT_TRUE(
        eventually([&] { return state().pending && state().pending->version == "2.0.0"; }, 60s))
        << read_text(serving.stderr_file);
    serve.kill(SIGKILL);
    (void)serve.wait(30s);
  }

  runtime::UpdateState held = state();
  held.pending.reset();
  held.record_failure("2.0.0", 2, runtime::FailureClass::Integrity,
                      "downloaded runtime sha256 mismatch");
  ASSERT_TRUE(store().save(held));
  const RunResult update = run({"update"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_THAT(update.out, Not(HasSubstr("no update available")));
  EXPECT_THAT(update.out, HasSubstr("2.0.0 held back (Integrity failure, 1 attempt(s)): downloaded "
                                    "runtime sha256 mismatch"));
  // The way on is said in words: the command that forces a placement is not one the help lists.
  EXPECT_THAT(update.out,
              HasSubstr("the next newer release is offered as soon as it is published"));
  EXPECT_THAT(update.out, Not(HasSubstr("install-base")));
}

// A failure recorded while the clock ran ahead is an earlier run's failure, whatever its time
// says: it holds the release back only as the retry rule holds an earlier run's back.
TEST_F(UpdateHostileHostTest, AFailureRecordedWhileTheClockRanAheadIsAnEarlierRunsFailure) {
  install_first_then_publish_second();
  runtime::UpdateState failed = state();
  failed.last_failure = runtime::FailedRelease{.version = "2.0.0",
                                               .sequence = 2,
                                               .failure_class = runtime::FailureClass::Activation,
                                               .attempts = 1,
                                               .message = "activation failed: timed out",
                                               .recorded_unix_ms = 4'102'444'800'000}; // 2100
  ASSERT_TRUE(store().save(failed));
  const RunResult update = run({"update"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_THAT(update.out, HasSubstr("2.0.0 staged"));
  EXPECT_THAT(update.err, Not(HasSubstr("not being retried automatically")));
  ASSERT_TRUE(state().pending);
  EXPECT_EQ(state().pending->version, "2.0.0");
}

// After each commit only the versions the state names keep their copies: ten releases leave
// the data folder the size of two.
TEST_F(UpdateHostileHostTest, TenReleasesLeaveOnlyTheVersionsTheStateNames) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  const RunResult started = run({"start"});
  remember_service();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  for (int release = 2; release <= 10; ++release) {
    const std::string version = fmt::format("{}.0.0", release);
    SCOPED_TRACE(version);
    publish_standin(m_site, version, {.sequence = static_cast<std::uint64_t>(release)});
    ASSERT_EQ(run({"update"}).exit_code, 0);
    const RunResult restarted = run({"restart"});
    remember_service();
    ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    ASSERT_TRUE(
        eventually([&] { return state().active && state().active->version == version; }, 60s));
  }
  const std::set<std::string> named = {"10.0.0", "9.0.0"};
  const auto versions_in = [](const fs::path& folder) {
    std::set<std::string> versions;
    for (const auto& entry : fs::directory_iterator(folder)) {
      versions.insert(entry.path().filename().string());
    }
    return versions;
  };
  // The service removes them right after its commit, which `restart` may return before.
  EXPECT_TRUE(eventually(
      [&] {
        return versions_in(data() / "base") == named && versions_in(data() / "runtime") == named;
      },
      k_event_wait));
  EXPECT_EQ(versions_in(data() / "base"), named);
  EXPECT_EQ(versions_in(data() / "runtime"), named);
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) {
      bytes += entry.file_size();
    }
  }
  EXPECT_LT(bytes, 5 * published("10.0.0").size());
  EXPECT_EQ(run({"stop"}).exit_code, 0);
}

} // namespace
} // namespace lumetra::test
