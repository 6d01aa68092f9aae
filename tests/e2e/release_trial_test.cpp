// Who makes a new release the known good one, end to end through the built binary: the
// service validates and commits a staged release, an editor's session (the official MCP SDK's
// client over the bare `lumetra-mcp`) never makes one permanent, and a committed release
// stays on trial through its first restart window, so that one that crashes soon after it
// proved healthy is rolled back. Each row checks what runs afterwards, the update state and
// what `status`, `status --json` and `update` say.
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/small_filesystem.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "runtime/state_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const fs::path k_peer_dir = fs::path(LUMETRA_PEERS_DIR) / "mcp_sdk";

// What the update state and the port say once a row has played out.
struct Outcome {
  std::string running; // the version that answers ready on the port; empty: nothing does
  // An empty version here or in `known_good` means that the state has no such record, as in the
  // row where the port is taken before anything is installed.
  std::string active;
  std::string known_good;
  std::string pending;        // empty: nothing pending
  std::string failed_version; // of `last_failure`; empty: none
  std::vector<std::string> status_says;
  std::vector<std::pair<std::string, json>> status_json; // pointer, value
  std::vector<std::string> update_says;
  // What `status --json` says of the failure (/update/last_failure/message): it stays, where
  // the text status's update lines follow the worker's next check.
  std::vector<std::string> failure_says;
  bool names_the_log = false; // `status` and `status --json` name the service's error log
};

// `TrialCase::play` takes the fixture by reference while the fixture is parameterized by
// `TrialCase`, so one of them has to be named before it is defined.
class ReleaseTrialTest;

struct TrialCase {
  std::string name;
  // Keys at the top apply to a runtime without naming its version; those below `versions` only to
  // the version they stand under.
  json faults;
  // Text, as it goes straight into the environment. The default matches the "within 30 seconds"
  // that rows expect in the messages, so the two have to change together.
  std::string restart_window_ms = "30000";
  // True leaves the service free to fetch and install a release by itself; otherwise only the
  // row's own commands move the update along.
  bool worker = false;
  std::function<void(ReleaseTrialTest&)> play;
  Outcome expected;
};

void PrintTo(const TrialCase& c, std::ostream* out) {
  *out << c.name;
}

// The members are public because the rows' lambdas, which are not members, drive the test through
// them. `SetUp` publishes 1.0.0 only; `play` brings in 2.0.0 where a row needs it, and the
// commands of a row share one port.
class ReleaseTrialTest : public PrivateInstallTest,
                         public ::testing::WithParamInterface<TrialCase> {
public:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    ASSERT_TRUE(fs::exists(LUMETRA_NODE)) << "node not found; run scripts/bootstrap.sh";
    ASSERT_TRUE(fs::exists(k_peer_dir / "node_modules" / "@modelcontextprotocol"))
        << "the SDK is not installed; run scripts/npm_peers.sh";
    write_faults(faults_file(), GetParam().faults);
    publish_standin(m_site, "1.0.0", {.sequence = 1});
  }

  // The short times let a row end soon: the health timeout is 4 seconds, and a worker looks for
  // releases each second. With a base of 50 ms the pauses between restarts stay small enough for
  // repeated crashes to fall into one restart window.
  RunOptions options(std::vector<std::string> args) const {
    RunOptions run{
        .args = std::move(args),
        .env = release_env({{"LUMETRA_PORT", std::to_string(m_port)},
                            {"LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS", "4"},
                            {"LUMETRA_MCP_UPDATE_INTERVAL_SECONDS", "1"},
                            {"LUMETRA_MCP_TEST_BACKOFF_BASE_MS", "50"},
                            {"LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS", "500"},
                            {"LUMETRA_MCP_TEST_RESTART_WINDOW_MS", GetParam().restart_window_ms}}),
        .timeout = 90s};
    if (GetParam().worker) {
      // Removed rather than set to another value, so the worker rows run with the program's own
      // default, under which the service updates itself.
      run.env.erase("LUMETRA_MCP_AUTO_UPDATE");
    }
    return run;
  }
  RunResult lumetra(std::vector<std::string> args) {
    RunResult result = run_lumetra(options(std::move(args)));
    remember_service();
    m_said += fmt::format("$ {}\n{}{}", result.exit_code, result.out, result.err);
    return result;
  }
  // `start`, and the service runs 1.0.0.
  void start_service() {
    const RunResult started = lumetra({"start"});
    // An ASSERT here leaves only the helper; its caller goes on to the next step.
    ASSERT_EQ(started.exit_code, 0) << m_said;
    ASSERT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, 30s)) << m_said;
  }
  void publish_second_release() { publish_standin(m_site, "2.0.0", {.sequence = 2}); }
  // 2.0.0 published and staged by `update`.
  void stage_second_release() {
    publish_standin(m_site, "2.0.0", {.sequence = 2});
    const RunResult update = lumetra({"update"});
    ASSERT_EQ(update.exit_code, 0) << m_said;
    ASSERT_THAT(update.out, HasSubstr("2.0.0 staged — starts on next restart"));
  }
  // An editor's session of the bare program that stays open `hold` after its call: the
  // version of the runtime that answered it.
  std::string editor_session(std::chrono::milliseconds hold) {
    // The first words are for node: the script and its options. What follows `--` is the server
    // the client starts, the binary with no arguments. Building the run with `options` gives the
    // client the same environment as the other commands.
    RunOptions run =
        options({(k_peer_dir / "stdio_client.mjs").string(), "--tool", "lumetra_manage_repos",
                 "--arguments", R"({"action":"list"})", "--deadline-ms", "40000", "--hold-ms",
                 std::to_string(hold.count()), "--", lumetra_binary().string()});
    // Earlier runtimes have written to the same file, so only the events after this count belong
    // to the time of the session.
    const std::size_t before = read_events(events_file(), "start").size();
    const RunResult client = run_process(LUMETRA_NODE, run);
    m_said += fmt::format("editor: {}{}", client.out, client.err);
    EXPECT_FALSE(client.timed_out);
    EXPECT_THAT(client.out, HasSubstr(R"("outcome":"result")")) << client.err;
    const auto starts = read_events(events_file(), "start");
    for (std::size_t i = before; i < starts.size(); ++i) {
      // A service beside the session can start runtimes in the meantime, and their events land in
      // the same file; the mode tells them apart. The version returned is the one found in that
      // runtime's environment.
      if (starts[i].value("mode", "") == "stdio") {
        return starts[i]["env"].value("LUMETRA_MCP_VERSION", "");
      }
    }
    return "";
  }

  runtime::UpdateState state() const {
    // Read from disk on each call, as other processes write it. An error and a state not yet
    // written both give the default, so a poll goes on instead of failing.
    auto loaded = runtime::StateStore(data() / "update").load();
    return loaded && *loaded ? **loaded : runtime::UpdateState::make_default();
  }
  // Empty for anything but a ready runtime: no connection, a status other than 200, a body that is
  // no JSON object or a `status` other than "ready". Python's server in the port row answers 404
  // for /healthz, having no such file, and so counts as nothing running.
  std::string running_version() const {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.connect_timeout = 1s;
    request.deadline = 2s;
    const auto response = net::http_get(request);
    if (!response || response->status != 200) {
      return "";
    }
    // With exceptions off, a broken body becomes a discarded value, for which `is_object` is
    // false; `value` would throw on it, so that check comes first.
    const json body = json::parse(response->body, nullptr, false);
    return body.is_object() && body.value("status", "") == "ready"
               ? body.value("runtime_version", "")
               : "";
  }
  static std::string version_of(const std::optional<runtime::RuntimeRecord>& record) {
    return record ? record->version : "";
  }
  // The state and the port as `expected` says, at once or after a while (a rollback that
  // follows the crashes of a committed release).
  bool settled(const Outcome& expected) const {
    const runtime::UpdateState now = state();
    // All parts must hold in one look, so a rollback halfway through does not count. The port
    // comes last: `&&` then spends its request, up to 2 seconds, only once the state already fits.
    return version_of(now.active) == expected.active &&
           version_of(now.last_known_good) == expected.known_good &&
           version_of(now.pending) == expected.pending &&
           (now.last_failure ? now.last_failure->version : "") == expected.failed_version &&
           running_version() == expected.running;
  }
  std::string state_text() const {
    const auto text = state().serialize();
    return text ? *text : "";
  }

  // The data folder on a disk with room for 1.0.0 placed and 2.0.0 downloaded, not placed.
  bool fill_the_disk() {
    const std::uint64_t release = standin_runtime_bytes("1.0.0").size();
    // Three and a half times the release plus 512 KiB: for 1,000,000 bytes that is 3,500,000 +
    // 524,288 = 4,024,288. Multiplying before the division keeps the half in whole numbers. Has to
    // come before the first command, so that what the program places lands on the small disk.
    m_disk = std::make_unique<SmallFilesystem>(data(), (7 * release / 2) + (512 * 1024));
    return m_disk->mounted();
  }
  // Python's file server holds the port: no runtime can listen beside it.
  void hold_the_port() {
    // Prints "serving" only after the constructor has bound the port, and flushes it, since output
    // to a pipe is buffered. The overridden `log_message` keeps the request log silent.
    const std::string server = "import http.server, sys\n"
                               "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                               "    def log_message(self, *args): pass\n"
                               "httpd = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), "
                               "Quiet)\n"
                               "print('serving', flush=True)\n"
                               "httpd.serve_forever()\n";
    const fs::path folder = m_temp.path() / "served";
    fs::create_directories(folder);
    // Runs in an empty folder of its own, as this handler serves the current directory. The
    // fixture keeps the process, because the port must stay taken through the checks after `play`.
    m_foreign = std::make_unique<BackgroundProcess>(
        "/usr/bin/python3",
        RunOptions{.args = {"-c", server, std::to_string(m_port)}, .cwd = folder});
    ASSERT_TRUE(m_foreign->wait_for_line("serving", 10s));
  }
  std::optional<platform::Pid> service() const { return service_pid(); }
  // `update` while the service's worker downloads 2.0.0, held by the host until `update` says
  // that it waits for it: what `update` printed.
  std::string update_beside_the_services_check() {
    // The hold comes before the release is published: the worker looks every second and could
    // otherwise finish the download before the hold is in place.
    m_site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"), {.hold = true});
    publish_second_release();
    // Without this wait the `update` below could come first and do the download itself.
    EXPECT_TRUE(eventually([&] { return state().phase == runtime::UpdatePhase::Downloading; }, 60s))
        << state_text();
    RunOptions run = options({"update"});
    // The notice is needed while the program still runs, so standard error goes to a file that can
    // be polled; standard output is read line by line at the end.
    run.stderr_file = m_temp.path() / "update-stderr.txt";
    // In the background, since a blocking run would wait for a download that only this function
    // releases.
    BackgroundProcess update(lumetra_binary(), run);
    const bool told = eventually(
        [&] {
          return read_text(run.stderr_file).find("Waiting for the update") != std::string::npos;
        },
        60s);
    // Released whether or not the notice came, or both the worker and `update` would stay stuck;
    // `told` is checked afterwards.
    m_site.host().release_held();
    EXPECT_TRUE(told) << read_text(run.stderr_file);
    std::string said;
    while (const auto line = update.read_line(90s)) {
      said += *line + "\n";
    }
    EXPECT_EQ(update.wait(90s), 0);
    m_said += "update: " + said + read_text(run.stderr_file);
    return said;
  }
  std::string log_path() const { return (install() / "logs" / "stderr.log").string(); }

  std::uint16_t m_port = free_port();
  std::string m_said; // what the commands said, for the failure messages
  std::unique_ptr<SmallFilesystem> m_disk;
  std::unique_ptr<BackgroundProcess> m_foreign;
};

TEST_P(ReleaseTrialTest, TheKnownGoodReleaseIsOneTheServiceHasRun) {
  const TrialCase& c = GetParam();
  c.play(*this);
  // An ASSERT inside `play` or a helper returns from that function alone. Without this the checks
  // below would run on a half-played row and bury the first failure.
  if (HasFatalFailure()) {
    return;
  }
  const Outcome& expected = c.expected;
  // Waits, since a rollback can come after the last command has returned: a release that passed
  // validation has to crash six times first. A mismatch does not stop the test, so the commands
  // below still show what they say.
  EXPECT_TRUE(eventually([&] { return settled(expected); }, 60s))
      << "running " << running_version() << "\n"
      << state_text() << "\n"
      << m_said << read_text(install() / "logs" / "stderr.log");

  const RunResult status = lumetra({"status"});

  for (const std::string& part : expected.status_says) {
    EXPECT_THAT(status.out + status.err, HasSubstr(part));
  }
  const RunResult status_json = lumetra({"status", "--json"});
  const json document = json::parse(status_json.out, nullptr, false);
  if (expected.names_the_log) {
    EXPECT_THAT(status.out, HasSubstr("Log        " + log_path()));
    EXPECT_EQ(document.value("log", ""), log_path());
  }
  ASSERT_TRUE(document.is_object()) << status_json.out << status_json.err;
  for (const auto& [pointer, value] : expected.status_json) {
    const json::json_pointer at(pointer);
    // `contains` comes first because `[]` on a const document must not be given a missing key. A
    // row that expects null, such as `/update/last_failure`, therefore needs the member to be
    // there and null.
    EXPECT_TRUE(document.contains(at) && document[at] == value)
        << pointer << " in " << document.dump(2);
  }
  const json::json_pointer failure_message("/update/last_failure/message");
  const std::string failure =
      document.contains(failure_message) && document[failure_message].is_string()
          ? document[failure_message].get<std::string>()
          : std::string();
  for (const std::string& part : expected.failure_says) {
    EXPECT_THAT(failure, HasSubstr(part)) << document.dump(2);
  }
  // Last, because `update` can change the state that the checks above describe.
  const RunResult update = lumetra({"update"});
  for (const std::string& part : expected.update_says) {
    EXPECT_THAT(update.out + update.err, HasSubstr(part));
  }
}

std::string case_name(const ::testing::TestParamInfo<TrialCase>& info) {
  return info.param.name;
}

// 2.0.0 works over the standard streams but never reports ready on its port.
const json k_ready_only_over_stdio = {{"versions", {{"2.0.0", {{"never_ready", true}}}}}};
// 2.0.0 proves healthy, then crashes shortly after on every start.
const json k_crashes_after_ready = {{"versions", {{"2.0.0", {{"crash_after_ready_ms", 300}}}}}};

// Rows that leave out `restart_window_ms` get 30 seconds. In the crash rows the sixth end inside
// that window exhausts the restarts, so their texts say "6 times within 30 seconds".
const TrialCase k_cases[] = {
    {.name = "EditorSessionBesideTheServiceLeavesTheStagedReleaseAlone",
     .faults = k_ready_only_over_stdio,
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           t.stage_second_release();
           EXPECT_EQ(t.editor_session(4s), "1.0.0") << "the session runs the active release";
           const runtime::UpdateState after = t.state();
           EXPECT_EQ(after.phase, runtime::UpdatePhase::Staged) << t.state_text();
           EXPECT_EQ(ReleaseTrialTest::version_of(after.pending), "2.0.0");
         },
     .expected = {.running = "1.0.0",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .pending = "2.0.0",
                  .status_says = {"Runtime    1.0.0", "Update     staged → 2.0.0"},
                  .status_json = {{"/update/active/version", "1.0.0"},
                                  {"/update/pending/version", "2.0.0"},
                                  {"/update/phase", "staged"}},
                  .update_says = {"2.0.0 staged — starts on next restart"}}},
    {.name = "RestartAfterAnEditorSessionRollsTheUnreadyReleaseBack",
     .faults = k_ready_only_over_stdio,
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           t.stage_second_release();
           (void)t.editor_session(4s);
           // The session has no say in this: 2.0.0 stays unready on the port past the health
           // timeout, so `restart` goes back to 1.0.0 before it returns.
           const RunResult restart = t.lumetra({"restart"});
           EXPECT_THAT(restart.out + restart.err,
                       HasSubstr("runtime 2.0.0 failed validation and was rolled back to 1.0.0"));
         },
     .expected = {.running = "1.0.0",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .failed_version = "2.0.0",
                  .status_says = {"Runtime    1.0.0", "activation failed: "},
                  .status_json = {{"/update/last_failure/version", "2.0.0"},
                                  {"/update/last_failure/class", "activation"}},
                  .update_says = {"2.0.0"}}},
    {.name = "EditorSessionWithoutAServiceTriesTheReleaseOutUntilTheServiceRunsIt",
     .faults = k_ready_only_over_stdio,
     .play =
         [](ReleaseTrialTest& t) {
           // Puts 1.0.0 in place without starting a service, so there is a known good release to
           // fall back on.
           const RunResult base = t.lumetra({"install-base"});
           ASSERT_EQ(base.exit_code, 0) << t.m_said;
           t.stage_second_release();
           EXPECT_EQ(t.editor_session(4s), "2.0.0");
           const runtime::UpdateState tried = t.state();
           // The trial in between: 2.0.0 is active because the session ran it over the standard
           // streams, while 1.0.0 stays the known good one that `start` returns to.
           EXPECT_EQ(ReleaseTrialTest::version_of(tried.active), "2.0.0") << t.state_text();
           EXPECT_EQ(ReleaseTrialTest::version_of(tried.last_known_good), "1.0.0");
           // Exits with 0 although 2.0.0 fails its validation, since the service ends up running
           // 1.0.0.
           const RunResult started = t.lumetra({"start"});
           EXPECT_EQ(started.exit_code, 0) << t.m_said;
         },
     .expected = {.running = "1.0.0",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .failed_version = "2.0.0",
                  .status_says = {"Runtime    1.0.0", "activation failed: "},
                  .status_json = {{"/update/last_failure/version", "2.0.0"}},
                  .update_says = {"2.0.0"}}},
    {.name = "AReleaseCrashingAfterReadyIsRolledBackAfterRestart",
     .faults = k_crashes_after_ready,
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           t.stage_second_release();
           // 2.0.0 is ready for 300 ms before it crashes, enough to pass validation, so `restart`
           // reports success and the rollback comes later, within the wait of the test body.
           const RunResult restart = t.lumetra({"restart"});
           EXPECT_THAT(restart.out, HasSubstr("runtime 2.0.0 passed health validation"));
         },
     .expected = {.running = "1.0.0",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .failed_version = "2.0.0",
                  .status_says = {"Runtime    1.0.0", "Update     rolled back",
                                  "6 times within 30 seconds"},
                  .status_json = {{"/update/last_failure/class", "activation"},
                                  {"/update/active/version", "1.0.0"}},
                  .update_says = {"2.0.0"}}},
    {.name = "AReleaseCrashingAfterReadyIsRolledBackWhenTheWorkerInstalledIt",
     .faults = k_crashes_after_ready,
     .worker = true,
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           t.publish_second_release();
           ASSERT_TRUE(eventually(
               [&] { return ReleaseTrialTest::version_of(t.state().active) == "2.0.0"; }, 60s))
               << t.state_text();
         },
     .expected = {.running = "1.0.0",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .failed_version = "2.0.0",
                  .status_says = {"Runtime    1.0.0"},
                  .status_json = {{"/update/last_failure/version", "2.0.0"}},
                  .update_says = {"2.0.0"},
                  .failure_says = {"6 times within 30 seconds"}}},
    {.name = "AHealthyReleaseBecomesKnownGoodAfterItsFirstWindow",
     .faults = json::object(),
     .restart_window_ms = "3000",
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           t.stage_second_release();
           const RunResult restart = t.lumetra({"restart"});
           EXPECT_THAT(restart.out, HasSubstr("runtime 2.0.0 passed health validation"));
           // Only `active` is checked here: the release becomes known good when its window of 3
           // seconds is over, which the test body waits for.
           const runtime::UpdateState committed = t.state();
           EXPECT_EQ(ReleaseTrialTest::version_of(committed.active), "2.0.0");
         },
     .expected = {.running = "2.0.0",
                  .active = "2.0.0",
                  .known_good = "2.0.0",
                  .status_says = {"Runtime    2.0.0"},
                  .status_json = {{"/update/last_known_good/version", "2.0.0"}},
                  .update_says = {"up to date (2.0.0)"}}},
    {.name = "AnUpdateBesideTheServicesOwnCheckWaitsAndSaysItsOutcome",
     .faults = json::object(),
     .restart_window_ms = "3000",
     .worker = true,
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           const std::string said = t.update_beside_the_services_check();
           EXPECT_THAT(said, HasSubstr("2.0.0 installed by the service")) << t.m_said;
           EXPECT_THAT(said, ::testing::Not(HasSubstr("another update is in progress")));
         },
     .expected = {.running = "2.0.0",
                  .active = "2.0.0",
                  .known_good = "2.0.0",
                  .status_says = {"Runtime    2.0.0"},
                  .status_json = {{"/update/active/version", "2.0.0"}},
                  .update_says = {"up to date (2.0.0)"}}},
    {.name = "APlacementOnAFullDiskIsNotCountedAgainstTheRelease",
     .faults = json::object(),
     .play =
         [](ReleaseTrialTest& t) {
           if (!t.fill_the_disk()) {
             GTEST_SKIP() << "no small file system can be mounted here";
           }
           t.start_service();
           t.stage_second_release();
           // Placing 2.0.0 runs out of room, which says nothing against the release: it stays
           // pending and `last_failure` stays null, so a later restart can try it again.
           const RunResult restart = t.lumetra({"restart"});
           EXPECT_THAT(restart.out + restart.err,
                       HasSubstr("runtime 2.0.0 could not be started on this machine: "));
           EXPECT_THAT(restart.out + restart.err, HasSubstr("No space left on device"));
           EXPECT_THAT(restart.out + restart.err, HasSubstr("then run `lumetra-mcp restart`"));
         },
     .expected = {.running = "1.0.0",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .pending = "2.0.0",
                  .status_says = {"Runtime    1.0.0", "could not be started on this machine"},
                  .status_json = {{"/update/phase", "staged"}, {"/update/last_failure", nullptr}},
                  .update_says = {"2.0.0 staged — starts on next restart"}}},
    {.name = "AServiceThatSpentItsRestartsSaysHowItEnded",
     .faults = {{"crash_after_ready_ms", 300}},
     .play =
         [](ReleaseTrialTest& t) {
           t.start_service();
           // Taken while the service is up, because the wait below follows this very process until
           // it is gone.
           const auto service = t.service();
           ASSERT_TRUE(service.has_value());
           ASSERT_TRUE(eventually([&] { return !platform::process_exists(*service); }, 60s))
               << "the service never spent its restarts";
         },
     .expected = {.running = "",
                  .active = "1.0.0",
                  .known_good = "1.0.0",
                  .status_says = {"stopped",
                                  "Ended      the runtime ended (exit code: 1) 6 times within 30 "
                                  "seconds"},
                  .status_json = {{"/running", false},
                                  {"/last_end",
                                   "the runtime ended (exit code: 1) 6 times within 30 seconds"}},
                  .update_says = {"up to date (1.0.0)"},
                  .names_the_log = true}},
    {.name = "APortHeldByAnotherProgramIsSaidBeforeAnyDownload",
     .faults = json::object(),
     .play =
         [](ReleaseTrialTest& t) {
           // Before `start`, so the port is taken when the program first looks. Nothing gets
           // installed, which is why the row's outcome names no version.
           t.hold_the_port();
           const RunResult started = t.lumetra({"start"});
           EXPECT_EQ(started.exit_code, 1);
           EXPECT_THAT(started.err, ::testing::Not(HasSubstr("First-run download")));
           EXPECT_THAT(started.err, HasSubstr("is held by python"));
           EXPECT_THAT(started.err, HasSubstr("start it on another port with `lumetra-mcp start "
                                              "--port <port>`, or stop that program"));
         },
     .expected = {.status_says = {"is held by python", "or stop that program"},
                  .status_json = {{"/running", false}}}},
};

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseTrialTest, ::testing::ValuesIn(k_cases), case_name);

} // namespace
} // namespace lumetra::test
