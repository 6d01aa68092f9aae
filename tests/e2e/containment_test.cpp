// Nothing the runtime starts outlives the service: for every way the service ends and every
// shape a runtime may take around its server, the built binary leaves no process of the
// runtime's tree and nothing answering on the port.
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

enum class End { Stop, Restart, Terminate, Interrupt, Kill };
enum class Shape { Direct, ShellChild, OwnGroupChild, SetsidDaemon };

// Within this the runtime's tree must be gone; the product does it in well under a second.
constexpr auto k_contained_within = 2s;

class ContainmentTest : public PrivateInstallTest,
                        public ::testing::WithParamInterface<std::tuple<End, Shape>> {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  // Publishes this launcher's own version in the given shape.
  void publish(Shape shape) {
    switch (shape) {
    case Shape::Direct:
      publish_standin(m_site, "4.7.0");
      break;
    case Shape::ShellChild:
      m_site.publish("4.7.0", standin_shell_bytes("4.7.0"));
      break;
    case Shape::OwnGroupChild:
      publish_standin(m_site, "4.7.0");
      write_faults(faults_file(), {{"shape", "own_group"}});
      break;
    case Shape::SetsidDaemon:
      publish_standin(m_site, "4.7.0");
      write_faults(faults_file(), {{"shape", "setsid_daemon"}});
      break;
    }
  }

  RunResult run(std::vector<std::string> args) {
    return run_lumetra({.args = std::move(args),
                        .env = release_env({{"LUMETRA_PORT", std::to_string(m_port)}}),
                        .timeout = 90s});
  }

  // True when something accepts a connection on the port.
  bool answers() const {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.connect_timeout = 1s;
    request.deadline = 2s;
    const auto response = net::http_get(request);
    return response || response.error().find<net::BodyReadFailed>() != nullptr;
  }
  // Which of `tree` still run, for the failure message.
  static std::string alive(const std::vector<int>& tree) {
    std::string text;
    for (const int pid : tree) {
      if (!all_gone({pid})) {
        text += fmt::format(" {} ({})", pid, platform::process_program_name(pid).value_or("?"));
      }
    }
    return text;
  }

  std::uint16_t m_port = free_port();
};

TEST_P(ContainmentTest, NothingOfTheRuntimeOutlivesTheService) {
  const auto [end, shape] = GetParam();
  publish(shape);
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto supervisor = service_pid();
  ASSERT_TRUE(supervisor.has_value());
  // Every shape serves from a process below the one the supervisor started.
  const std::vector<int> tree = remember_tree(*supervisor);
  ASSERT_GE(tree.size(), shape == Shape::Direct ? 2u : 3u) << alive(tree);

  switch (end) {
  case End::Stop: {
    const RunResult stopped = run({"stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
    break;
  }
  case End::Restart: {
    const RunResult restarted = run({"restart"});
    ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    const auto next = service_pid();
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, *supervisor);
    (void)remember_tree(*next);
    // The new service answers, and the old one's tree is gone already.
    EXPECT_TRUE(all_gone(tree)) << "still running:" << alive(tree);
    EXPECT_EQ(run({"stop"}).exit_code, 0);
    return;
  }
  case End::Terminate:
  case End::Interrupt:
  case End::Kill: {
    const int signal = end == End::Terminate ? SIGTERM : end == End::Interrupt ? SIGINT : SIGKILL;
    ASSERT_TRUE(send_signal(*supervisor, signal));
    break;
  }
  }
  EXPECT_TRUE(eventually([&] { return all_gone(tree); }, k_contained_within))
      << "still running:" << alive(tree);
  EXPECT_FALSE(answers());
}

// A healthy runtime that is not the service's own answers on the port a forged port file
// names: `stop` ends the service where it runs, by the port it tells itself, and leaves the
// stranger alone.
TEST_F(ContainmentTest, StopEndsTheServiceWhereItRunsWhateverThePortFileSays) {
  publish(Shape::Direct);
  BackgroundProcess stranger(standin_runtime_binary(),
                             {.args = {"--http", "--port", std::to_string(m_port)},
                              .env = {{"LUMETRA_MCP_VERSION", "4.7.0"}}});
  ASSERT_TRUE(eventually([&] { return answers(); }, 10s));
  const std::uint16_t forged = m_port;
  m_port = free_port(); // the service runs elsewhere, and its port file is then forged
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto tree = remember_tree(*service_pid());
  m_temp.write("install/lumetra.port", std::to_string(forged));

  const RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n");
  EXPECT_TRUE(eventually([&] { return all_gone(tree); }, k_contained_within));
  EXPECT_FALSE(answers()) << "nothing answers where the service ran";
  m_port = forged;
  EXPECT_TRUE(answers()) << "the stranger was left alone";
  EXPECT_EQ(stranger.wait(0ms), -1);
}

// A runtime that signals its own process group, as a pre-fork server does to reload its
// workers, reaches the keeper that shares its group; a detached service's supervisor is not
// ended by it, and its runtime is not restarted.
class GroupSignalTest : public ContainmentTest {};

TEST_F(GroupSignalTest, ARuntimeSignallingItsOwnGroupLeavesTheServiceRunning) {
  const std::vector<std::vector<std::string>> cases = {{"SIGHUP", "SIGINT"}, {"SIGQUIT"}};
  for (const auto& signals : cases) {
    const std::string shown = fmt::format("{}", fmt::join(signals, " "));
    std::filesystem::remove(events_file());
    publish(Shape::Direct);
    write_faults(faults_file(), {{"signal_own_group", signals}});
    const RunResult started = run({"start"});
    ASSERT_EQ(started.exit_code, 0) << shown << "\n" << started.err;
    const auto supervisor = service_pid();
    ASSERT_TRUE(supervisor.has_value()) << shown;
    (void)remember_tree(*supervisor);
    const auto sent = [&] {
      std::size_t count = 0;
      for (const auto& event : read_events(events_file())) {
        count += event.value("event", "") == "signalled_group" ? 1U : 0U;
      }
      return count == signals.size();
    };
    ASSERT_TRUE(eventually(sent, 10s)) << shown;
    // A supervisor that was told to stop does so within milliseconds; watch for longer.
    EXPECT_TRUE(holds_throughout([&] { return !all_gone({*supervisor}); }, 2s)) << shown;
    const RunResult status = run({"status"});
    EXPECT_EQ(status.exit_code, 0) << shown << "\n" << status.err;
    EXPECT_EQ(service_pid(), supervisor) << shown;
    std::size_t starts = 0;
    for (const auto& event : read_events(events_file())) {
      starts += event.value("event", "") == "start" ? 1U : 0U;
      EXPECT_NE(event.value("name", ""), "SIGTERM") << shown << ": the runtime was stopped";
    }
    EXPECT_EQ(starts, 1u) << shown << ": the runtime was restarted";
    const RunResult stopped = run({"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << shown << "\n" << stopped.err;
    EXPECT_EQ(stopped.out, "✔ Lumetra MCP stopped.\n") << shown;
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<End, Shape>>& info) {
  constexpr const char* ends[] = {"Stop", "Restart", "Sigterm", "Sigint", "Sigkill"};
  constexpr const char* shapes[] = {"Direct", "ShellChild", "OwnGroupChild", "SetsidDaemon"};
  return fmt::format("{}_{}", ends[static_cast<int>(std::get<0>(info.param))],
                     shapes[static_cast<int>(std::get<1>(info.param))]);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEndAndShape, ContainmentTest,
    ::testing::Combine(::testing::Values(End::Stop, End::Restart, End::Terminate, End::Interrupt,
                                         End::Kill),
                       ::testing::Values(Shape::Direct, Shape::ShellChild, Shape::OwnGroupChild,
                                         Shape::SetsidDaemon)),
    case_name);

} // namespace
} // namespace lumetra::test
