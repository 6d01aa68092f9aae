// `lumetra-mcp update`, `update --check` and `update status` end to end: the built binary
// with a private data folder against a release host on 127.0.0.1.
#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "common/product.hpp"
#include "runtime/state_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Runs the built binary's update commands as separate processes and checks exit code, printed text
// and the state they leave on disk. A test publishes a release, runs a command through `run` or
// altered `options`, then reads the outcome back with `state()`. The state file under the private
// data folder is what carries over from one run to the next, so the order of publish, install and
// update in a test matters. The awaited-update cases also play the service's worker: they hold its
// lock and write its outcome into the same state file while `update` waits.
class UpdateCliTest : public PrivateInstallTest {
protected:
  // A skip in SetUp keeps the test body from running, so no test gets as far as publishing a
  // release it cannot sign.
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  // Returned by value, so a test can change the environment or the stderr target for one run
  // before starting it.
  RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args), .env = release_env()};
  }
  RunResult run(std::vector<std::string> args) const {
    return run_lumetra(options(std::move(args)));
  }
  // Built anew on each call over the folder the binary uses, so nothing read earlier in the test
  // is kept here.
  runtime::StateStore store() const { return runtime::StateStore(data() / "update"); }
  // A failed load and an absent state both come back as the default state. A test that has to tell
  // a broken file from a fresh install must look at the command's output instead.
  runtime::UpdateState state() const {
    auto loaded = store().load();
    return loaded && *loaded ? **loaded : runtime::UpdateState::make_default();
  }
  // `ordered_json` keeps the keys as they were parsed, so comparing this list checks their order
  // as well as their presence.
  static std::vector<std::string> keys_of(const ordered_json& document) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) {
      keys.push_back(key);
    }
    return keys;
  }
  static std::string page() { return std::string(product::k_download_page_url); }
};

TEST_F(UpdateCliTest, UpdateInstallsWhenNothingIsInstalledThenStagesANewerRelease) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  // The same line is expected from all four runs, although the published version moves from 1.0.0
  // to 2.0.0 in between.
  const std::string cli_line = fmt::format("  – CLI       download the latest from {}\n", page());

  RunResult first = run({"update"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The text does not mention the first install, so only the stored state below shows that 1.0.0
  // became active at once, without being staged.
  EXPECT_EQ(first.out, cli_line + "  – Engine    no update available\n");
  EXPECT_EQ(state().active->version, "1.0.0");

  RunResult same = run({"update"});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, cli_line + "  ✔ Engine    up to date (1.0.0)\n");

  publish_standin(m_site, "2.0.0", {.sequence = 2});
  RunResult newer = run({"update", "--json"}); // --json without --check changes nothing
  EXPECT_EQ(newer.exit_code, 0) << newer.err;
  EXPECT_EQ(newer.out, cli_line + "  ✔ Engine    2.0.0 staged — starts on next restart\n");
  // The notice goes to stderr, which leaves the two result lines alone on stdout.
  EXPECT_THAT(newer.err, HasSubstr("Lumetra MCP runtime 2.0.0 downloaded and staged for the next "
                                   "session."));
  EXPECT_EQ(state().phase, runtime::UpdatePhase::Staged);
  EXPECT_EQ(state().pending->version, "2.0.0");
  EXPECT_EQ(state().active->version, "1.0.0") << "activated by the next start, not here";

  // With 2.0.0 already pending, a repeated update reports the same staged release.
  RunResult again = run({"update"});
  EXPECT_EQ(again.out, cli_line + "  ✔ Engine    2.0.0 staged — starts on next restart\n");
}

TEST_F(UpdateCliTest, AnUpdateHeldByAnotherProcessIsNeverReportedAsNoUpdate) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  // The lock is held by a process of its own, so `update` meets it as it would meet another
  // running instance.
  BackgroundProcess holder(helper_binary("lock_holder"),
                           RunOptions{.args = {store().lock_path().string()}});
  // Without this wait `update` could take the lock first and stage 2.0.0.
  ASSERT_TRUE(holder.wait_for_line("locked", std::chrono::seconds(10)));
  const runtime::UpdateState before = state();

  RunResult held = run({"update"});
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_THAT(held.out, HasSubstr("  – Engine    another update is in progress\n"));
  EXPECT_THAT(held.out, ::testing::Not(HasSubstr("no update available")));
  // The whole state is compared, so even a changed check time or phase would fail here.
  EXPECT_EQ(state(), before);
}

// What the service's worker records as the end of the update that `update` waits for, before
// it goes on at once with its next check (which keeps the check lock, and may stage 3.0.0).
struct AwaitedEnd {
  // Also the suffix of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  // What the worker records (none: nothing) before its check ends or goes on.
  std::function<void(runtime::UpdateState&)> record;
  int exit_code;
  // Looked for within the whole stdout, so the CLI line need not be repeated in each row.
  std::string engine_line;
  // The state before `update` starts (none: as installed), and whether the check then ends.
  std::function<void(runtime::UpdateState&)> before = nullptr;
  // When true, the lock holder is killed; otherwise it keeps the check lock until the command has
  // ended.
  bool check_ends = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the row in its messages.
void PrintTo(const AwaitedEnd& end, std::ostream* out) {
  *out << end.name;
}

// Only the version changes; the other fields still describe the active release. That is enough
// here, as the expected lines name releases by version alone.
runtime::RuntimeRecord release_like(const runtime::RuntimeRecord& active, const char* version) {
  runtime::RuntimeRecord record = active;
  record.version = version;
  return record;
}

// The failure the worker records of release 2.0.0.
runtime::FailedRelease failure_of_2(runtime::FailureClass failure_class, const char* message,
                                    std::uint32_t attempts = 1) {
  // Version and sequence match the 2.0.0 that the awaited-update test publishes; keep the two in
  // step.
  return runtime::FailedRelease{.version = "2.0.0",
                                .sequence = 2,
                                .failure_class = failure_class,
                                .attempts = attempts,
                                .message = message};
}

// In the first three rows the lock stays held, so the command has to recognise the end from the
// recorded state. In the last one nothing is recorded and the end of the check itself is the
// signal.
const AwaitedEnd k_awaited_ends[] = {
    {"Installed",
     [](runtime::UpdateState& state) {
       // The order matters: pending is copied from the new active record. The state ends as active
       // 2.0.0 and pending 3.0.0, and the command must report 2.0.0 installed rather than 3.0.0
       // staged.
       state.active = release_like(*state.active, "2.0.0");
       state.pending = release_like(*state.active, "3.0.0");
     },
     0, "  ✔ Engine    2.0.0 installed by the service\n"},
    {"RolledBack",
     [](runtime::UpdateState& state) {
       // Active stays at 1.0.0, which is the version the expected line names as the rollback
       // target.
       state.last_failure =
           failure_of_2(runtime::FailureClass::Activation, "activation failed: no answer");
       state.pending = release_like(*state.active, "3.0.0");
     },
     1,
     "  ✘ Engine    update failed: runtime 2.0.0 failed its activation and was rolled back to "
     "1.0.0: activation failed: no answer\n"},
    {"CheckFailed",
     [](runtime::UpdateState& state) {
       // An Integrity failure is reported by its message alone, with no word of a rollback, unlike
       // the Activation failure above.
       state.last_failure =
           failure_of_2(runtime::FailureClass::Integrity, "artifact digest mismatch");
       state.last_error = "artifact digest mismatch";
     },
     1, "  ✘ Engine    update failed: artifact digest mismatch\n"},
    {"HeldBack", nullptr, 0,
     "  ⚠ Engine    2.0.0 held back (Activation failure, 3 attempt(s)): activation failed: no "
     "answer\n",
     [](runtime::UpdateState& state) {
       // Written before `update` starts, so the failure is an old one: it gives a warning and exit
       // code 0, where a failure recorded during the wait gives 1. The count of 3 reappears as "3
       // attempt(s)".
       state.latest_available = "2.0.0";
       state.last_failure =
           failure_of_2(runtime::FailureClass::Activation, "activation failed: no answer", 3);
     },
     true},
};

class AwaitedUpdateTest : public UpdateCliTest, public ::testing::WithParamInterface<AwaitedEnd> {};

// The command ends with the awaited update's own outcome, not with whatever the next check does.
TEST_P(AwaitedUpdateTest, EndsWithItsOwnOutcome) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  // Stands in for the service's worker by holding the check lock; the test itself writes what the
  // worker would record.
  BackgroundProcess worker(helper_binary("lock_holder"),
                           RunOptions{.args = {(data() / "update" / "check.lock").string()}});
  ASSERT_TRUE(worker.wait_for_line("locked", std::chrono::seconds(10)));
  if (GetParam().before) {
    runtime::UpdateState before = state();
    GetParam().before(before);
    ASSERT_TRUE(store().save(before));
  }
  RunOptions waiting = options({"update"});
  // Sent to a file so that the test can poll it while the command is still running.
  waiting.stderr_file = m_temp.path() / "update-stderr.txt";
  BackgroundProcess update(lumetra_binary(), waiting);
  // The message shows that the command has found the lock held and is waiting. An outcome recorded
  // sooner could pass for part of the state it started from.
  ASSERT_TRUE(eventually(
      [&] {
        return read_text(waiting.stderr_file).find("Waiting for the update the") !=
               std::string::npos;
      },
      k_event_wait));

  if (GetParam().record) {
    // The stored state is loaded, changed and saved whole, so fields the row does not touch keep
    // their values. The rows dereference `active`, hence the check below.
    runtime::UpdateState ended = state();
    ASSERT_TRUE(ended.active);
    GetParam().record(ended);
    ASSERT_TRUE(store().save(ended));
  }
  if (GetParam().check_ends) {
    // The lock must go with its process, leaving no recorded outcome behind.
    worker.kill(SIGKILL);
  }
  std::string out;
  // The wait applies to each line, not to the whole output; the loop ends when no further line
  // comes.
  while (auto line = update.read_line(k_event_wait)) {
    out += *line + "\n";
  }
  EXPECT_EQ(update.wait(k_event_wait), GetParam().exit_code) << read_text(waiting.stderr_file);
  EXPECT_THAT(out, HasSubstr(GetParam().engine_line));
}

INSTANTIATE_TEST_SUITE_P(Ends, AwaitedUpdateTest, ::testing::ValuesIn(k_awaited_ends),
                         [](const ::testing::TestParamInfo<AwaitedEnd>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(UpdateCliTest, AFailedUpdateSaysSoAndPointsToTheDownloadPage) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  // The body is 8 bytes long, which is the "got 8" expected below: the size mismatch is what gets
  // reported.
  m_site.host().set_behaviour(ReleaseSite::artifact_path("2.0.0"), {.body = "tampered"});
  const runtime::UpdatePhase before = state().phase;
  RunResult failed = run({"update"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(
      failed.out,
      HasSubstr("  ✘ Engine    update failed: downloaded runtime size mismatch: expected "));
  EXPECT_THAT(failed.out, HasSubstr(fmt::format(", got 8\n\n  Try again in a moment. If it keeps "
                                                "failing, reinstall from {}\n",
                                                page())));
  EXPECT_FALSE(state().pending) << "a tampered release is never staged";
  EXPECT_EQ(state().phase, before) << "as it was before the attempt";
}

TEST_F(UpdateCliTest, CheckJsonPrintsTheDocumentedKeysInOrder) {
  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  publish_standin(m_site, "5.0.0", {.sequence = 2});
  const runtime::UpdateState before = state();

  RunResult checked = run({"update", "--check", "--json"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
  // Compared as dumped text, so key order, the two-space indent and the final newline are all part
  // of the expectation.
  const ordered_json expected = {
      {"schema_version", 2},
      {"current_cli", product::k_version},
      {"latest_cli", "5.0.0"},
      {"cli_update_available", true},
      {"current_runtime", "1.0.0"},
      {"latest_runtime", "5.0.0"},
      {"update_available", true},
      {"restart_safe", true},
      {"database_rollback_safe", true},
  };
  EXPECT_EQ(checked.out, expected.dump(2) + "\n");
  EXPECT_EQ(state(), before) << "the check changes nothing";

  // Without a host: both checks fail, their errors are present, the values null.
  RunOptions offline = options({"update", "--check", "--json"});
  // A free port stands for a host that does not answer; only this copy of the options is changed.
  offline.env["LUMETRA_MCP_BASE_URL"] = fmt::format("http://127.0.0.1:{}/x", free_port());
  RunResult failed = run_lumetra(offline);
  // Failed checks still exit with 0; a caller has to look for the error keys.
  EXPECT_EQ(failed.exit_code, 0) << failed.err;
  const ordered_json document = ordered_json::parse(failed.out);
  // Each error key closes its own half, and neither is in the successful document above.
  EXPECT_EQ(keys_of(document),
            (std::vector<std::string>{"schema_version", "current_cli", "latest_cli",
                                      "cli_update_available", "cli_error", "current_runtime",
                                      "latest_runtime", "update_available", "restart_safe",
                                      "database_rollback_safe", "engine_error"}));
  EXPECT_TRUE(document["latest_cli"].is_null());
  // Null although 1.0.0 is installed: when the engine check fails, the current runtime is not
  // reported either.
  EXPECT_TRUE(document["current_runtime"].is_null());
  EXPECT_THAT(document["cli_error"].get<std::string>(), HasSubstr("request failed for http://"));
  EXPECT_THAT(document["engine_error"].get<std::string>(), HasSubstr("request failed for http://"));
}

// A build other than the shipping one names no vendor's channel: without a channel setting,
// both checks ask an address on this machine.
TEST_F(UpdateCliTest, WithoutAChannelSettingTheBuiltInChannelIsOnThisMachine) {
  RunOptions plain = options({"update", "--check", "--json"});
  // Erasing drops the value the fixture adds; the unset entry also keeps one from the surrounding
  // environment out.
  plain.env.erase("LUMETRA_MCP_BASE_URL");
  plain.unset.push_back("LUMETRA_MCP_BASE_URL");
  const RunResult checked = run_lumetra(plain);
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  const ordered_json document = ordered_json::parse(checked.out);
  for (const char* key : {"cli_error", "engine_error"}) {
    ASSERT_TRUE(document[key].is_string()) << key << ": " << checked.out;
    EXPECT_THAT(document[key].get<std::string>(),
                ::testing::ContainsRegex("request failed for http://127\\.0\\.0\\.1:[0-9]+/"))
        << key;
  }
}

TEST_F(UpdateCliTest, CheckAsTextShowsBothHalves) {
  publish_standin(m_site, "5.0.0", {.sequence = 2});
  RunResult fresh = run({"update", "--check"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  // The check only reports: nothing was installed before it, and the engine is still shown as not
  // installed.
  EXPECT_EQ(fresh.out, fmt::format("  CLI       {} → 5.0.0\n  Engine    not installed → 5.0.0\n",
                                   product::k_version));

  RunOptions offline = options({"update", "--check"});
  offline.env["LUMETRA_MCP_BASE_URL"] = fmt::format("http://127.0.0.1:{}/x", free_port());
  RunResult failed = run_lumetra(offline);
  EXPECT_EQ(failed.exit_code, 0);
  // One hint serves both failed halves, and all of it is on stdout.
  EXPECT_EQ(failed.out, "  ⚠ CLI       could not check for updates\n"
                        "  ⚠ Engine    could not check for updates\n"
                        "\n  Check your connection and try again.\n");
}

// Only a newer launcher is offered: the published one at this version or below is no update.
TEST_F(UpdateCliTest, CheckOffersOnlyANewerCli) {
  struct Case {
    const char* version;
    std::uint64_t sequence;
    bool offered;
  };
  // The rows need `product::k_version` to be at least 4.7.0 and below 4.7.1, so a version change
  // means changing them too. 10.0.0 catches a comparison as text, in which it would sort below
  // 4.7.0.
  for (const Case& c : {Case{"1.0.0", 1, false}, Case{"4.6.10", 2, false}, Case{"4.7.0", 3, false},
                        Case{"4.7.1", 4, true}, Case{"10.0.0", 5, true}}) {
    publish_standin(m_site, c.version, {.sequence = c.sequence});
    const RunResult checked = run({"update", "--check", "--json"});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    const ordered_json document = ordered_json::parse(checked.out);
    // The published version is reported even when it is older than the running one.
    EXPECT_EQ(document["latest_cli"], c.version);
    EXPECT_EQ(document["cli_update_available"], c.offered) << c.version;
    const RunResult text = run({"update", "--check"});
    EXPECT_THAT(text.out,
                ::testing::StartsWith(
                    c.offered ? fmt::format("  CLI       {} → {}\n", product::k_version, c.version)
                              : fmt::format("  CLI       up to date ({})\n", product::k_version)))
        << c.version;
  }
}

TEST_F(UpdateCliTest, StatusShowsTheStoredStateOrTheDefault) {
  RunResult none = run({"update", "status"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  // Without a stored state the command succeeds and shows the default one.
  EXPECT_EQ(none.out,
            "Update phase: Checking\nCurrent runtime: not installed\nLatest available: unknown\n");
  RunResult none_json = run({"update", "status", "--json"});
  EXPECT_EQ(none_json.exit_code, 0);
  const ordered_json fallback = ordered_json::parse(none_json.out);
  EXPECT_EQ(keys_of(fallback),
            (std::vector<std::string>{"schema_version", "active", "previous", "pending",
                                      "last_known_good", "phase", "latest_available",
                                      "highest_trusted_sequence", "last_checked_unix_ms",
                                      "last_transition_unix_ms", "last_error", "last_failure"}));
  EXPECT_EQ(fallback["phase"], "checking");
  // `status` wins over flags of `update` before it, and an outer --json stays outside it.
  for (const auto& args : {std::vector<std::string>{"update", "--json", "status"},
                           std::vector<std::string>{"update", "--check", "status"}}) {
    const RunResult routed = run(args);
    EXPECT_EQ(routed.exit_code, 0) << routed.err;
    // The text form is expected even after `update --json`, and `--check` before `status` starts
    // no check.
    EXPECT_EQ(routed.out, none.out) << args[1];
  }

  publish_standin(m_site, "1.0.0", {.sequence = 1});
  ASSERT_EQ(run({"install-base"}).exit_code, 0);
  runtime::UpdateState failed = state();
  // Recorded over an installed 1.0.0, so the output must show the failure and still name the
  // current and latest versions.
  failed.record_check(runtime::UpdatePhase::Failed, "manifest returned non-success status");
  ASSERT_TRUE(store().save(failed));
  RunResult text = run({"update", "status"});
  // The error line appears only now; the default state above printed none.
  EXPECT_EQ(text.out, "Update phase: Failed\nCurrent runtime: 1.0.0\nLatest available: 1.0.0\n"
                      "Last error: manifest returned non-success status\n");
  RunResult json = run({"update", "status", "--json"});
  EXPECT_EQ(json.out, read_text(store().state_path())) << "exactly the stored document";

  // The path is relative to the temporary folder and names the file the store reads.
  m_temp.write("data/lumetra-mcp/update/state.json", "{not json");
  RunResult broken = run({"update", "status"});
  // A damaged state is an error, unlike a missing one, which is shown as the default with exit
  // code 0.
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_THAT(broken.err, HasSubstr("runtime update state is not valid JSON"));
}

} // namespace
} // namespace lumetra::test
