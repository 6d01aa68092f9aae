// What the program does with a runtime that answers badly, through the built binary over
// real sockets: deep documents, control characters and invalid UTF-8 in the runtime's
// answers give an error answer or escaped text, never a death by signal, and nothing the
// runtime sent reaches standard output as a control character.
#include "support/eventually.hpp"
#include "support/hostile_runtime.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/served_dashboard.hpp"
#include "support/standin_runtime.hpp"

#include "common/display_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Retitles the window, clears the screen, then a C1 CSI.
const std::string k_hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                              "31m";
const std::string k_hostile_shown = "\\x1b]0;owned\\x07\\x1b[2J\\u{9b}31m";
constexpr std::size_t k_deep = 300000;

struct HostileCase {
  std::string name;
  HostileAnswers answers;
  std::string shown_in_list; // what `repos list` prints of it, when it prints a table
};

// One tool value that every command reads something from: the list's rows, the register
// answer's id, and the indexer status's repositories, tools and top repositories.
std::string hostile_tool_value() {
  const json row = {{"repo_id", k_hostile}, {"lifecycle", k_hostile}, {"root", k_hostile},
                    {"st", k_hostile},      {"chunk_count", 3},       {"indexer_alive", true}};
  return json{{"repos", {row}},
              {"repo_id", k_hostile},
              {"tool_usage", {{{"tool", k_hostile}, {"calls", 4}}}},
              {"top_repos", {{{"repo_id", k_hostile}, {"calls", 2}}}}}
      .dump();
}

std::string plain_status() {
  return HostileRuntime::status_answer(R"("fine")", R"({"repos":[]})");
}

std::vector<HostileCase> hostile_cases() {
  const std::string deep = HostileRuntime::nested_arrays(k_deep);
  const std::string hostile_json = json(k_hostile).dump();
  return {
      {"deep_tool_text", {plain_status(), HostileRuntime::tool_text_answer(deep)}, ""},
      {"deep_result", {plain_status(), R"({"jsonrpc":"2.0","id":2,"result":)" + deep + "}"}, ""},
      {"deep_status_details",
       {HostileRuntime::status_answer(R"("fine")", deep),
        HostileRuntime::tool_text_answer(R"({"repos":[]})")},
       ""},
      {"escapes_in_every_text",
       {HostileRuntime::status_answer(hostile_json, R"({"repos":[{"repo_id":)" + hostile_json +
                                                        R"(,"lifecycle":)" + hostile_json + "}]}"),
        HostileRuntime::tool_text_answer(hostile_tool_value())},
       k_hostile_shown},
      {"invalid_utf8",
       {HostileRuntime::status_answer("\"bad \xff\xfe\"", "null"),
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"repos\":)"
        "[{\\\"repo_id\\\":\\\"a\xff\xc0\x9b\\\"}]}\"}]}}"},
       ""},
  };
}

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// No control character but tab and line feed, and valid UTF-8.
::testing::AssertionResult holds_no_control(const std::string& out) {
  std::string plain = out;
  for (char& c : plain) {
    if (c == '\n' || c == '\t') {
      c = ' ';
    }
  }
  if (is_display_safe(plain)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "a control character or invalid UTF-8 in: " << escaped_for_display(out.substr(0, 2000));
}

class HostileRuntimeTest : public PrivateInstallTest,
                           public ::testing::WithParamInterface<HostileCase> {
protected:
  HostileRuntimeTest() : m_runtime(GetParam().answers) {}

  RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = install_env({{"LUMETRA_PORT", std::to_string(m_runtime.port())}}),
                      .cwd = m_temp.path(),
                      .timeout = 60s};
  }

  HostileRuntime m_runtime;
};

TEST_P(HostileRuntimeTest, CommandLineAnswersWithAnErrorOrEscapedText) {
  fs::create_directories(m_temp.path() / "project");
  const std::vector<std::vector<std::string>> commands = {
      {"repos", "list"}, {"repos", "add", "project"}, {"status"}, {"status", "--json"}};
  for (const auto& args : commands) {
    std::string name;
    for (const std::string& arg : args) {
      name += arg + " ";
    }
    const RunResult result = run_lumetra(options(args));
    ASSERT_FALSE(result.timed_out) << name;
    EXPECT_EQ(result.signal, 0) << name;
    EXPECT_THAT(result.exit_code, ::testing::AnyOf(0, 1)) << name << ": " << result.err;
    EXPECT_TRUE(holds_no_control(result.out)) << name;
    EXPECT_TRUE(holds_no_control(result.err)) << name;
    if (args == commands[0] && !GetParam().shown_in_list.empty()) {
      EXPECT_THAT(result.out, ::testing::HasSubstr(GetParam().shown_in_list)) << name;
    }
  }
}

TEST_P(HostileRuntimeTest, DashboardAnswersAndLives) {
  ServedDashboard dashboard(options({}), 30s);
  ASSERT_TRUE(dashboard.wait_until_ready());
  httplib::Client& client = dashboard.client();
  for (const std::string path : {"/api/health", "/api/status", "/api/repos"}) {
    const auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path << ": the dashboard did not answer";
    EXPECT_THAT(answer->status, ::testing::AnyOf(200, 502)) << path << ": " << answer->body;
    if (GetParam().name.starts_with("deep_") && GetParam().name != "deep_status_details") {
      EXPECT_EQ(answer->status, 502) << path;
      EXPECT_EQ(json::parse(answer->body).value("error", ""), "invalid_response") << path;
    }
  }
  EXPECT_TRUE(client.Get("/api/dashboard/identity")) << "the dashboard died";
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileRuntimeTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace lumetra::test
