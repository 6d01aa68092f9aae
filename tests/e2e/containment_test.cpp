// Nothing the runtime starts outlives the service: for every way the service ends and every
// shape a runtime may take around its server, the built binary leaves no process of the
// runtime's tree and nothing answering on the port.
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include "common/number.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class End { Stop, Restart, Terminate, Interrupt, Kill };
enum class Shape { Direct, ShellChild, OwnGroupChild, SetsidDaemon };

// Within this the runtime's tree must be gone; the product does it in well under a second.
constexpr auto k_contained_within = 2s;

class ContainmentTest : public TempDirTest,
                        public ::testing::WithParamInterface<std::tuple<End, Shape>> {
protected:
  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }
  void TearDown() override {
    for (const int pid : m_seen) {
      const auto name = platform::process_program_name(pid);
      if (name == "lumetra-mcp" || name == "lumetra_mcp" || name == "standin_runtime" ||
          name == "dash" || name == "bash") {
        ::kill(pid, SIGKILL);
      }
    }
    TempDirTest::TearDown();
  }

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
      write_faults(faults(), {{"shape", "own_group"}});
      break;
    case Shape::SetsidDaemon:
      publish_standin(m_site, "4.7.0");
      write_faults(faults(), {{"shape", "setsid_daemon"}});
      break;
    }
  }

  RunResult run(std::vector<std::string> args) {
    return run_lumetra({.args = std::move(args),
                        .env = {{"HOME", (m_temp.path() / "home").string()},
                                {"XDG_DATA_HOME", (m_temp.path() / "data").string()},
                                {"LUMETRA_MCP_INSTALL_DIR", install().string()},
                                {"LUMETRA_MCP_BASE_URL", m_site.url()},
                                {"LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1"},
                                {"LUMETRA_MCP_AUTO_UPDATE", "0"},
                                {"LUMETRA_PORT", std::to_string(m_port)},
                                {std::string(k_standin_events_env), events().string()},
                                {std::string(k_standin_faults_env), faults().string()}},
                        .timeout = 90s});
  }

  // The supervisor, everything below it and every stand-in that logged its start (a daemon
  // may have left the tree).
  std::vector<int> service_tree(int supervisor) {
    std::vector<int> tree = process_tree(supervisor);
    for (const auto& event : read_events(events())) {
      if (event.value("event", "") == "start") {
        tree.push_back(event.at("pid").get<int>());
      }
    }
    m_seen.insert(tree.begin(), tree.end());
    return tree;
  }
  std::optional<int> pid_file() const {
    const auto pid = number::parse_decimal<std::uint32_t>(read_text(install() / "lumetra.pid"));
    if (!pid || !platform::is_pid_in_range(*pid)) {
      return std::nullopt;
    }
    return static_cast<int>(*pid);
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

  fs::path install() const { return m_temp.path() / "install"; }
  fs::path events() const { return m_temp.path() / "events.jsonl"; }
  fs::path faults() const { return m_temp.path() / "faults.json"; }

  ReleaseSite m_site{m_temp.path() / "site"};
  std::uint16_t m_port = free_port();
  std::set<int> m_seen;
};

TEST_P(ContainmentTest, NothingOfTheRuntimeOutlivesTheService) {
  const auto [end, shape] = GetParam();
  publish(shape);
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto supervisor = pid_file();
  ASSERT_TRUE(supervisor.has_value());
  // Every shape serves from a process below the one the supervisor started.
  const std::vector<int> tree = service_tree(*supervisor);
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
    const auto next = pid_file();
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, *supervisor);
    (void)service_tree(*next);
    // The new service answers, and the old one's tree is gone already.
    EXPECT_TRUE(all_gone(tree)) << "still running:" << alive(tree);
    EXPECT_EQ(run({"stop"}).exit_code, 0);
    return;
  }
  case End::Terminate:
  case End::Interrupt:
  case End::Kill: {
    const int signal = end == End::Terminate ? SIGTERM : end == End::Interrupt ? SIGINT : SIGKILL;
    ASSERT_EQ(::kill(*supervisor, signal), 0);
    break;
  }
  }
  EXPECT_TRUE(eventually([&] { return all_gone(tree); }, k_contained_within))
      << "still running:" << alive(tree);
  EXPECT_FALSE(answers());
}

// A healthy runtime that is not the service's own answers on the recorded port after the
// service ended: `stop` waits, then fails naming the port and the pid that answers.
TEST_F(ContainmentTest, StopFailsWhileSomethingElseStillAnswersOnThePort) {
  publish(Shape::Direct);
  BackgroundProcess stranger(standin_runtime_binary(),
                             {.args = {"--http", "--port", std::to_string(m_port)},
                              .env = {{"LUMETRA_MCP_VERSION", "4.7.0"}}});
  ASSERT_TRUE(eventually([&] { return answers(); }, 10s));
  const std::uint16_t recorded = m_port;
  m_port = free_port(); // the service runs elsewhere, and its port file is then forged
  const RunResult started = run({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  (void)service_tree(*pid_file());
  m_temp.write("install/lumetra.port", std::to_string(recorded));

  const RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err,
            fmt::format("lumetra-mcp: failed to stop Lumetra MCP: port {} still answers healthy, "
                        "served by PID {}\n",
                        recorded, stranger.pid()));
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
