// `lumetra-mcp serve` end to end: the built binary supervising the stand-in runtime, which
// it installs from a release host on 127.0.0.1 through the real selection and placement.
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "runtime/sha256.hpp"
#include "runtime/state_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

std::string sha256_of(std::string_view bytes) {
  runtime::crypto::Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class ServeTest : public PrivateInstallTest {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = release_env({{"LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS", "500"},
                                          {"LUMETRA_MCP_TEST_BACKOFF_BASE_MS", "10"}}),
                      .timeout = 60s};
  }
  std::unique_ptr<BackgroundProcess> serve_http(std::uint16_t port) {
    return std::make_unique<BackgroundProcess>(
        lumetra_binary(), options({"serve", "--http", "--port", std::to_string(port)}));
  }

  runtime::StateStore store() const { return runtime::StateStore(data() / "update"); }
  runtime::UpdateState state() const {
    auto loaded = store().load();
    return loaded && *loaded ? **loaded : runtime::UpdateState::make_default();
  }

  // The /healthz answer when the runtime reports ready.
  static std::optional<json> ready_health(std::uint16_t port) {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", port)};
    request.connect_timeout = 1s;
    request.stall_time = 2s;
    const auto response = net::http_get(request);
    if (!response || response->status != 200) {
      return std::nullopt;
    }
    const json body = json::parse(response->body, nullptr, false);
    if (!body.is_object() || body.value("status", "") != "ready") {
      return std::nullopt;
    }
    return body;
  }
  static bool healthy(std::uint16_t port) { return ready_health(port).has_value(); }

  std::vector<json> events(const std::string& kind) const {
    return read_events(events_file(), kind);
  }
  std::vector<platform::Pid> runtime_pids() const { return started_pids(events_file()); }
  // Installs 1.0.0 (active and known good) and stages 2.0.0 with a valid cached copy.
  void install_then_stage() {
    publish_standin(m_site, "1.0.0", {.sequence = 1});
    const RunResult base = run_lumetra(options({"install-base"}));
    ASSERT_EQ(base.exit_code, 0) << base.err;
    const std::string bytes = standin_runtime_bytes("2.0.0");
    fs::create_directories(data() / "base" / "2.0.0");
    m_temp.write(fs::relative(data() / "base" / "2.0.0" / "lumetra_mcp", m_temp.path()).string(),
                 bytes);
    runtime::UpdateState staged = state();
    staged.stage(runtime::RuntimeRecord{.version = "2.0.0",
                                        .sequence = 2,
                                        .url = m_site.url() + "/base/2.0.0/lumetra_mcp",
                                        .sha256 = sha256_of(bytes),
                                        .size = bytes.size(),
                                        .database_schema = 1});
    ASSERT_TRUE(store().save(staged));
  }
};

TEST_F(ServeTest, HttpServeBecomesHealthyWritesItsFilesAndStopsPolitelyOnSigterm) {
  publish_standin(m_site, "1.0.0");
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(eventually([&] { return healthy(port); }, k_event_wait));
  EXPECT_EQ(ready_health(port)->value("runtime_version", ""), "1.0.0");
  EXPECT_EQ(read_text(install() / "lumetra.pid"), std::to_string(serve->pid()));
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(port));

  // The runtime got the flags unchanged and its environment.
  const auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], json({"--http", "--port", std::to_string(port)}));
  EXPECT_EQ(starts[0]["env"]["ERL_CRASH_DUMP"], "/dev/null");
  EXPECT_EQ(starts[0]["env"]["LUMETRA_MCP_VERSION"], "1.0.0");
  EXPECT_EQ(starts[0]["env"]["LUMETRA_MCP_RESOLVED_VERSION"], "1.0.0");
  EXPECT_EQ(starts[0]["env"]["LUMETRA_MCP_INSTALL_DIR"], (data() / "burrito").string());

  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  // The port file stays: the next start runs where this one ran.
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(port));
  const auto signals = events("signal");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0]["name"], "SIGTERM");
  EXPECT_TRUE(all_gone(runtime_pids()));
}

TEST_F(ServeTest, ARuntimeThatIgnoresSigtermIsKilledAfterTheGrace) {
  publish_standin(m_site, "1.0.0");
  write_faults(faults_file(), {{"ignore_sigterm", true}});
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(eventually([&] { return healthy(port); }, k_event_wait));
  const auto stop_asked = Clock::now();
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
  EXPECT_GE(Clock::now() - stop_asked, 500ms); // the test grace
  EXPECT_EQ(events("signal").size(), 1u);
  EXPECT_TRUE(events("exit").empty()); // killed, so it never logged an orderly end
  EXPECT_TRUE(all_gone(runtime_pids()));
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
}

TEST_F(ServeTest, KillingServeByForceLeavesNoRuntimeBehind) {
  publish_standin(m_site, "1.0.0");
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(eventually([&] { return healthy(port); }, k_event_wait));
  const auto pids = runtime_pids();
  ASSERT_EQ(pids.size(), 1u);
  serve->kill(SIGKILL);
  (void)serve->wait(10s);
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }, 1s));
}

TEST_F(ServeTest, ACrashLoopEndsAfterTheBudgetWithTheRuntimesCode) {
  publish_standin(m_site, "1.0.0");
  // Each start passes validation (ready at once), then crashes with 3.
  write_faults(faults_file(), {{"crash_after_ready_ms", 1000}, {"crash_exit_code", 3}});
  const RunResult result =
      run_lumetra(options({"serve", "--http", "--port", std::to_string(free_port())}));
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(events("start").size(), 6u);
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
}

TEST_F(ServeTest, AStartThatFailsValidationEndsWithExitOneWithoutRestart) {
  publish_standin(m_site, "1.0.0");
  write_faults(faults_file(), {{"version", "9.9.9"}});
  RunOptions run = options({"serve", "--http", "--port", std::to_string(free_port())});
  run.env["LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS"] = "3";
  const RunResult result = run_lumetra(run);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(
      result.err,
      ::testing::HasSubstr(
          "runtime did not pass health validation within 3 seconds: health contract "
          "mismatch (status=ready, product=lumetra-mcp, version=9.9.9, database_schema=1)"));
  EXPECT_EQ(events("start").size(), 1u);
  EXPECT_TRUE(all_gone(runtime_pids()));
}

TEST_F(ServeTest, AStagedReleaseThatFailsHealthIsRolledBackToTheLastKnownGood) {
  install_then_stage();
  write_faults(faults_file(), {{"crash_first_starts", 1}, {"crash_exit_code", 4}});
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(eventually([&] { return healthy(port); }, k_event_wait));
  EXPECT_EQ(ready_health(port)->value("runtime_version", ""), "1.0.0");
  const auto starts = events("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["env"]["LUMETRA_MCP_VERSION"], "2.0.0");
  EXPECT_EQ(starts[1]["env"]["LUMETRA_MCP_VERSION"], "1.0.0");

  const runtime::UpdateState after = state();
  EXPECT_EQ(after.phase, runtime::UpdatePhase::RolledBack);
  EXPECT_FALSE(after.pending.has_value());
  ASSERT_TRUE(after.active.has_value());
  EXPECT_EQ(after.active->version, "1.0.0");
  ASSERT_TRUE(after.last_failure.has_value());
  EXPECT_EQ(after.last_failure->version, "2.0.0");
  EXPECT_EQ(after.last_failure->failure_class, runtime::FailureClass::Activation);
  EXPECT_EQ(after.last_failure->message,
            "activation failed: runtime exited before becoming healthy: exit code: 4");
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

TEST_F(ServeTest, AStagedReleaseThatPassesHealthIsCommitted) {
  install_then_stage();
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(
      eventually([&] { return healthy(port) && state().phase == runtime::UpdatePhase::Updated; },
                 k_event_wait));
  EXPECT_EQ(ready_health(port)->value("runtime_version", ""), "2.0.0");
  EXPECT_EQ(state().active->version, "2.0.0");
  EXPECT_EQ(state().last_known_good->version, "2.0.0");
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

// Two real serve processes: the second finds the first one's activation in progress, cannot
// take the activation lock, and leaves it alone; the first then commits. The first's release
// becomes ready only once the second serves, however long the second takes to start.
TEST_F(ServeTest, AConcurrentStartLeavesALiveActivationAlone) {
  install_then_stage();
  const fs::path ready = m_temp.path() / "first-may-be-ready";
  write_faults(faults_file(), {{"ready_when_exists", ready.string()}});
  const std::uint16_t first_port = free_port();
  auto first = serve_http(first_port);
  ASSERT_TRUE(
      eventually([&] { return state().phase == runtime::UpdatePhase::Validating; }, k_event_wait));

  RunOptions second_run = options({"serve", "--http", "--port", std::to_string(free_port())});
  const std::uint16_t second_port = static_cast<std::uint16_t>(std::stoi(second_run.args.back()));
  second_run.env[std::string(k_standin_faults_env)] = (m_temp.path() / "no-faults.json").string();
  BackgroundProcess second(lumetra_binary(), second_run);
  ASSERT_TRUE(eventually([&] { return healthy(second_port); }, k_event_wait));
  EXPECT_EQ(ready_health(second_port)->value("runtime_version", ""), "1.0.0");
  EXPECT_TRUE(state().pending.has_value()) << "the live activation was rolled back";

  m_temp.write("first-may-be-ready", "");
  ASSERT_TRUE(
      eventually([&] { return state().phase == runtime::UpdatePhase::Updated; }, k_event_wait));
  EXPECT_EQ(ready_health(first_port)->value("runtime_version", ""), "2.0.0");
  first->kill(SIGTERM);
  second.kill(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
  EXPECT_EQ(second.wait(10s), 0);
}

TEST_F(ServeTest, AnActivationWhoseProcessDiedIsRecoveredByTheNextStart) {
  install_then_stage();
  runtime::UpdateState interrupted = state();
  ASSERT_TRUE(interrupted.begin_staged_activation()); // phase restarting, nobody holds the lock
  ASSERT_TRUE(store().save(interrupted));
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(eventually([&] { return healthy(port); }, k_event_wait));
  EXPECT_EQ(ready_health(port)->value("runtime_version", ""), "1.0.0");
  EXPECT_EQ(state().phase, runtime::UpdatePhase::RolledBack);
  EXPECT_EQ(state().last_error, "recovered an interrupted runtime activation");
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

TEST_F(ServeTest, ASecondServeThatFailsLeavesTheRunningServicesFilesAlone) {
  publish_standin(m_site, "1.0.0");
  const std::uint16_t port = free_port();
  auto serve = serve_http(port);
  ASSERT_TRUE(eventually([&] { return healthy(port); }, k_event_wait));
  // The second one's runtime ends at once, as one that cannot bind its port would.
  RunOptions second_run = options({"serve", "--http", "--port", std::to_string(free_port())});
  second_run.env[std::string(k_standin_faults_env)] = (m_temp.path() / "exit.json").string();
  write_faults(m_temp.path() / "exit.json", {{"exit_code", 2}});
  const RunResult second = run_lumetra(second_run);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err,
              ::testing::HasSubstr("runtime exited before becoming healthy: exit code: 2"));
  EXPECT_EQ(read_text(install() / "lumetra.pid"), std::to_string(serve->pid()));
  EXPECT_EQ(read_text(install() / "lumetra.port"), std::to_string(port));
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(10s), 0);
}

// An editor runs the program over pipes: MCP passes through to the runtime byte for byte and
// nothing of ours reaches standard output. The editor closes its input as soon as it has its
// answers, so the runtime ends with 0 during or after its stay-alive check: either way the
// service ends with 0.
TEST_F(ServeTest, StdioServePassesMcpThroughByteForByte) {
  publish_standin(m_site, "1.0.0");
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lumetra_manage_repos","arguments":{"action":"list"}}})"
      "\n";
  RunOptions direct;
  direct.env = {{"LUMETRA_MCP_VERSION", "1.0.0"}};
  direct.input = input;
  const RunResult expected = run_process(standin_runtime_binary(), direct);
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  ASSERT_EQ(std::ranges::count(expected.out, '\n'), 2);

  platform::SpawnOptions spawn{.program = lumetra_binary(), .args = {"serve", "--stdio"}};
  spawn.environment = platform::current_environment();
  for (const auto& [name, value] : options({}).env) {
    spawn.environment[name] = value;
  }
  spawn.input = platform::ChildStream::pipe();
  spawn.output = platform::ChildStream::pipe();
  spawn.error = platform::ChildStream::append_to(m_temp.path() / "stderr.txt");
  auto child = platform::Child::spawn(spawn);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  ASSERT_TRUE(child->input().write_all(input));
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::ranges::count(out, '\n') < 2) {
    auto n = child->output().read_some(buffer);
    ASSERT_TRUE(n.has_value() && *n > 0)
        << "serve ended early: " << read_text(m_temp.path() / "stderr.txt");
    out.append(buffer.data(), *n);
  }
  ASSERT_TRUE(child->input().close());
  for (std::size_t n = 1; n > 0;) {
    auto got = child->output().read_some(buffer);
    ASSERT_TRUE(got.has_value());
    n = *got;
    out.append(buffer.data(), n);
  }
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << read_text(m_temp.path() / "stderr.txt");
  EXPECT_EQ(out, expected.out);
  EXPECT_FALSE(fs::exists(install() / "lumetra.port"));
  EXPECT_FALSE(fs::exists(install() / "lumetra.pid"));
  ASSERT_EQ(events("start").size(), 1u);
  EXPECT_EQ(events("start")[0]["mode"], "stdio");
  EXPECT_EQ(events("start")[0]["args"], json::array());
}

// Started from a terminal, the runtime can read it: its group has the terminal's foreground
// while it runs, and the supervisor gets the terminal back.
TEST_F(ServeTest, StdioServeFromATerminalReadsIt) {
  publish_standin(m_site, "1.0.0");
  RunOptions run = options({"serve", "--stdio"});
  run.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
              "\n";
  run.timeout = 30s;
  const RunResult result = run_in_pty(lumetra_binary(), run);
  EXPECT_FALSE(result.timed_out) << "the runtime was stopped by its first read";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr(R"("id":1)"));
}

// Every way into the supervisor hands the runtime its flags unchanged: the serve command's
// options become a flag list, a runtime flag list passes as it is, and the bare invocation
// over pipes serves over the standard streams. The runtime here ends at once with 0: in
// HTTP mode a start that fails its validation (the service ends with 1), in the other modes
// an orderly end of the service (0).
TEST_F(ServeTest, TheRuntimeReceivesTheFlagsOfEveryEntry) {
  publish_standin(m_site, "1.0.0");
  write_faults(faults_file(), {{"exit_code", 0}});
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> runtime_args;
  } cases[] = {
      {{}, {}},
      {{"-p", "+8080"}, {"-p", "+8080"}},
      {{"--transport", ""}, {"--transport", ""}},
      {{"-p", "8080", "http"}, {"-p", "8080", "http"}},
      {{"--sse", "--port", "9000", "sse"}, {"--sse", "--port", "9000", "sse"}},
      {{"serve"}, {"--http"}},
      {{"serve", "--port", "8585"}, {"--http", "--port", "8585"}},
      {{"serve", "--http", "--port", "8585"}, {"--http", "--port", "8585"}},
      {{"serve", "--stdio", "--port", "1"}, {}},
      {{"serve", "--stdio", "--http"}, {}},
      {{"serve", "--sse", "--stdio", "--port", "1"}, {"--sse"}},
      {{"serve", "--sse", "--port", "1"}, {"--sse", "--port", "1"}},
  };
  for (const auto& c : cases) {
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    fs::remove(events_file());
    const RunResult result = run_lumetra(options(c.args));
    // "http" alone names the transport as "--http" does.
    const bool http = std::ranges::find(c.runtime_args, "--http") != c.runtime_args.end() ||
                      std::ranges::find(c.runtime_args, "http") != c.runtime_args.end();
    EXPECT_EQ(result.exit_code, http ? 1 : 0) << shown << "\n" << result.err;
    EXPECT_EQ(result.out, "") << shown;
    if (http) {
      EXPECT_THAT(result.err,
                  ::testing::HasSubstr("runtime exited before becoming healthy: exit code: 0"))
          << shown;
    } else {
      EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr("runtime exited"))) << shown;
    }
    const auto starts = events("start");
    ASSERT_EQ(starts.size(), 1u) << shown;
    EXPECT_EQ(starts[0]["args"], json(c.runtime_args)) << shown;
  }
}

} // namespace
} // namespace lumetra::test
