// Starts that fail before a runtime runs (the command cannot be built or the program not
// started): what they end, what they count, and the shutdown that cut one short.
#include "service/supervisor.hpp"

#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace supervisor = service::supervisor;
using namespace std::chrono_literals;
using supervisor::ActivationOutcome;
using supervisor::Control;
using supervisor::ControlChannel;
using supervisor::RuntimeCommand;
using supervisor::SupervisorPolicy;

// What one cycle of the script does.
enum class Step {
  Crash,      // a runtime that passes validation and exits with 3
  Finish,     // a runtime that passes validation and exits with 0
  Unplaced,   // the command source fails
  NoProgram,  // the spawn fails: the program does not exist
  ShutdownIn, // a shutdown arrives while the command source works, which then fails
};

struct FailedStartCase {
  const char* name;
  std::vector<Step> steps;      // cycle by cycle; the last one repeats
  std::set<int> rolled_back;    // cycles whose failure the handler turns into a rollback
  bool with_handler = true;     // whether a failed-start handler is given at all
  std::optional<int> exit_code; // the loop's result, or
  std::string error;            // its error
  int cycles = 0;               // how many cycles ran
};

std::string failed_start_name(const ::testing::TestParamInfo<FailedStartCase>& info) {
  return info.param.name;
}

class FailedStartTest : public ::testing::TestWithParam<FailedStartCase> {
protected:
  Result<int> run(const FailedStartCase& c) {
    const auto step_of = [&](int cycle) {
      return c
          .steps[std::min<std::size_t>(static_cast<std::size_t>(cycle - 1), c.steps.size() - 1)];
    };
    const auto source = [&]() -> Result<RuntimeCommand> {
      ++m_cycles;
      switch (step_of(m_cycles)) {
      case Step::Crash:
        return RuntimeCommand{.program = "/bin/sh", .args = {"-c", "exit 3"}};
      case Step::Finish:
        return RuntimeCommand{.program = "/bin/sh", .args = {"-c", "exit 0"}};
      case Step::Unplaced:
        return fail("failed to write extracted runtime: No space left on device");
      case Step::NoProgram:
        return RuntimeCommand{.program = "/nonexistent/runtime"};
      case Step::ShutdownIn:
        (void)m_channel.sender.send(Control::Shutdown);
        return fail("transfer cancelled");
      }
      return fail("no such step");
    };
    const auto validator = [](platform::Child&,
                              supervisor::ControlReceiver&) -> Result<ActivationOutcome> {
      return ActivationOutcome::Active;
    };
    const supervisor::StartFailure handler = [&](const Error& failure) -> Status {
      if (c.rolled_back.contains(m_cycles)) {
        return {};
      }
      return fail(failure);
    };
    const SupervisorPolicy policy{.max_restarts = 5,
                                  .poll_interval = 5ms,
                                  .shutdown_grace = 300ms,
                                  .backoff_base = 1ms,
                                  .restart_window = 60s};
    return supervisor::supervise_with_validation(source, m_channel.receiver, policy, validator,
                                                 c.with_handler ? handler
                                                                : supervisor::StartFailure{});
  }

  ControlChannel m_channel = ControlChannel::make();
  int m_cycles = 0;
};

TEST_P(FailedStartTest, EndsOrCountsAsTheServiceStood) {
  const FailedStartCase& c = GetParam();
  const Result<int> result = run(c);
  if (c.exit_code) {
    EXPECT_THAT(result, has_value(*c.exit_code));
  } else {
    EXPECT_THAT(result, failed_with(::testing::HasSubstr(c.error)));
  }
  EXPECT_EQ(m_cycles, c.cycles);
}

const char* const k_no_space = "failed to write extracted runtime: No space left on device";

INSTANTIATE_TEST_SUITE_P(
    BeforeARuntimeRuns, FailedStartTest,
    ::testing::Values(
        // Nothing ran yet: the failure is the service's end.
        FailedStartCase{.name = "FirstStartUnplaced",
                        .steps = {Step::Unplaced},
                        .error = k_no_space,
                        .cycles = 1},
        FailedStartCase{.name = "FirstStartWithoutProgram",
                        .steps = {Step::NoProgram},
                        .error = "failed to launch supervised application runtime: cannot "
                                 "start /nonexistent/runtime",
                        .cycles = 1},
        // After a crash a failed restart is one more counted restart, not the end.
        FailedStartCase{.name = "OneFailedRestartAfterACrash",
                        .steps = {Step::Crash, Step::Unplaced, Step::Finish},
                        .exit_code = 0,
                        .cycles = 3},
        FailedStartCase{.name = "NoHandlerStillCountsAfterACrash",
                        .steps = {Step::Crash, Step::NoProgram, Step::Finish},
                        .with_handler = false,
                        .exit_code = 0,
                        .cycles = 3},
        // The crash and four failed restarts spend the budget; the fifth failure ends it.
        FailedStartCase{.name = "FailedRestartsSpendTheBudget",
                        .steps = {Step::Crash, Step::Unplaced},
                        .error = k_no_space,
                        .cycles = 6},
        // A rollback in the handler starts again at once, uncounted, even before any run.
        FailedStartCase{.name = "RollbacksAreNotCounted",
                        .steps = {Step::NoProgram, Step::NoProgram, Step::NoProgram,
                                  Step::NoProgram, Step::NoProgram, Step::NoProgram, Step::Finish},
                        .rolled_back = {1, 2, 3, 4, 5, 6},
                        .exit_code = 0,
                        .cycles = 7},
        // A shutdown that cut the start short ends the service with 0.
        FailedStartCase{.name = "ShutdownDuringTheFirstStart",
                        .steps = {Step::ShutdownIn},
                        .exit_code = 0,
                        .cycles = 1},
        FailedStartCase{.name = "ShutdownDuringARestart",
                        .steps = {Step::Crash, Step::ShutdownIn},
                        .exit_code = 0,
                        .cycles = 2}),
    failed_start_name);

} // namespace
} // namespace lumetra::test
