// `serve` run from an interactive shell at a terminal: job control works as for any foreground
// program. Ctrl-Z stops the whole service (the supervisor, the runtime's keeper and the
// runtime) and gives the shell its prompt back, `fg` continues it where it was, with the
// terminal back with the runtime where it had it, and Ctrl-C then ends it with 0.
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"
#include "support/terminal_session.hpp"

#include "net/http_client.hpp"
#include "platform/path_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

// Each awaited event comes well within this, also on a loaded machine.
constexpr auto k_event_within = 30s;
constexpr std::string_view k_prompt = "@prompt@ ";

struct JobCase {
  const char* name;
  std::vector<std::string> serve; // after the program
  bool input_from_file;           // the runtime's input is a file: it never has the terminal
};

void PrintTo(const JobCase& job, std::ostream* os) {
  *os << job.name;
}

class ServeTerminalTest : public PrivateInstallTest, public ::testing::WithParamInterface<JobCase> {
protected:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    auto bash = platform::find_program("bash");
    if (!bash) {
      GTEST_SKIP() << "no bash to run the job in";
    }
    m_bash = std::move(*bash);
  }

  // An interactive shell with job control, without any start-up file or history.
  std::unique_ptr<TerminalSession> shell() const {
    return std::make_unique<TerminalSession>(
        *m_bash, RunOptions{.args = {"--norc", "--noprofile", "--noediting", "+o", "history", "-i"},
                            .env = release_env({{"PS1", std::string(k_prompt)},
                                                {"LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS", "2000"}})});
  }

  bool healthy() const {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.connect_timeout = 1s;
    request.deadline = 2s;
    const auto response = net::http_get(request);
    return response && response->status == 200;
  }

  // The job's processes below the shell: the supervisor, the keeper and the runtime.
  static std::vector<int> job_of(int shell) {
    std::vector<int> tree = process_tree(shell);
    tree.erase(tree.begin());
    return tree;
  }
  static bool all_in_state(const std::vector<int>& pids, bool stopped) {
    return std::ranges::all_of(pids,
                               [&](int pid) { return (process_state(pid) == 'T') == stopped; });
  }
  static std::string states(const std::vector<int>& pids) {
    std::string text;
    for (const int pid : pids) {
      text += fmt::format(" {}:{}", pid, process_state(pid).value_or('-'));
    }
    return text;
  }

  std::optional<std::filesystem::path> m_bash;
  std::uint16_t m_port = free_port();
};

TEST_P(ServeTerminalTest, CtrlZStopsTheWholeServiceAndFgContinuesIt) {
  const JobCase& c = GetParam();
  publish_standin(m_site, "4.7.0");
  const auto session = shell();
  ASSERT_TRUE(session->wait_for(k_prompt, k_event_within)) << session->output();

  std::vector<std::string> serve = c.serve;
  for (auto& arg : serve) {
    if (arg == "PORT") {
      arg = std::to_string(m_port);
    }
  }
  std::string command = fmt::format("{} {}", lumetra_binary().string(), fmt::join(serve, " "));
  if (c.input_from_file) {
    const auto empty = m_temp.path() / "empty-input";
    std::ofstream(empty).close();
    command += " < " + empty.string();
  }
  session->type(command + "\n");
  ASSERT_TRUE(eventually([&] { return healthy(); }, k_event_within)) << session->output();
  const std::vector<int> job = job_of(session->pid());
  ASSERT_EQ(job.size(), 3u) << states(job);
  for (const int pid : job) {
    remember(pid);
  }
  const int supervisor = job[0];
  const int keeper = job[1];
  const int expected_foreground = c.input_from_file ? supervisor : keeper;
  EXPECT_EQ(session->foreground_group(), expected_foreground);

  session->type("\x1a"); // Ctrl-Z
  EXPECT_TRUE(eventually([&] { return all_in_state(job, true); }, k_event_within))
      << "not all stopped:" << states(job);
  ASSERT_TRUE(session->wait_for(k_prompt, k_event_within))
      << "no prompt after Ctrl-Z:" << states(job) << "\n"
      << session->output();
  EXPECT_EQ(session->foreground_group(), session->pid());

  session->type("fg\n");
  EXPECT_TRUE(eventually([&] { return all_in_state(job, false); }, k_event_within))
      << "not all continued:" << states(job);
  EXPECT_TRUE(eventually([&] { return healthy(); }, k_event_within));
  EXPECT_TRUE(eventually([&] { return session->foreground_group() == expected_foreground; },
                         k_event_within));
  EXPECT_EQ(job_of(session->pid()), job) << "the service went on with the same processes";

  session->type("\x03"); // Ctrl-C
  EXPECT_TRUE(eventually([&] { return all_gone(job); }, k_event_within)) << states(job);
  ASSERT_TRUE(session->wait_for(k_prompt, k_event_within)) << session->output();
  session->type("echo \"exit=$?\"\n");
  EXPECT_TRUE(session->wait_for("exit=0", k_event_within)) << session->output();
  session->type("exit\n");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ServeTerminalTest,
    ::testing::Values(
        JobCase{"RuntimeHasTheTerminal", {"serve", "--http", "--port", "PORT"}, false},
        JobCase{"InputFromAFile", {"serve", "--http", "--port", "PORT"}, true}),
    [](const auto& job) { return std::string(job.param.name); });

} // namespace
} // namespace lumetra::test
