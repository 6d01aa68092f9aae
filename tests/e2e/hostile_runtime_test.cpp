// What the command line does with a runtime that answers badly, through the built binary over
// real sockets: deep documents, control characters and invalid UTF-8 in the runtime's
// answers give an error answer or escaped text, never a death by signal, and nothing the
// runtime sent reaches standard output as a control character. (The dashboard's answers to
// the same runtimes: tests/unit/dashboard/hostile_runtime_test.cpp.)
#include "support/eventually.hpp"
#include "support/hostile_runtime.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/standin_runtime.hpp"

#include "common/display_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

INSTANTIATE_TEST_SUITE_P(Hostile, HostileRuntimeTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace lumetra::test
