// The supervision loop with a policy in milliseconds and real child processes (/bin/sh), its
// restart budget, the control channel and the ready signal.
#include "service/supervisor.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
namespace supervisor = service::supervisor;
using namespace std::chrono_literals;
using supervisor::ActivationOutcome;
using supervisor::Control;
using supervisor::ControlChannel;
using supervisor::Received;
using supervisor::RestartBudget;
using supervisor::RuntimeCommand;
using supervisor::SupervisorPolicy;
using Clock = std::chrono::steady_clock;

SupervisorPolicy fast_policy(std::chrono::milliseconds backoff_base = 10ms) {
  return SupervisorPolicy{.max_restarts = 5,
                          .poll_interval = 5ms,
                          .shutdown_grace = 300ms,
                          .backoff_base = backoff_base,
                          .restart_window = 60s};
}

TEST(RestartBudgetTest, DelaysDoubleAndTheSixthCrashInTheWindowSpendsTheBudget) {
  RestartBudget budget(fast_policy(1ms));
  const auto t0 = Clock::now();
  std::vector<long> delays;
  for (int i = 0; i < 5; ++i) {
    const auto delay = budget.next_delay(t0 + std::chrono::seconds(i));
    ASSERT_TRUE(delay.has_value()) << i;
    delays.push_back(static_cast<long>(delay->count()));
  }
  EXPECT_THAT(delays, ::testing::ElementsAre(1, 2, 4, 8, 16));
  // The oldest stamp is exactly 60 s old: it stays, and the budget is spent.
  EXPECT_FALSE(budget.next_delay(t0 + 60s).has_value());
  // One nanosecond later it has left the window: a slot is free again, the fifth of five.
  const auto later = budget.next_delay(t0 + 60s + 1ns);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->count(), 16);
}

TEST(RestartBudgetTest, DelayGrowthStopsAtTwoHundredFiftySixTimesAndSaturates) {
  using supervisor::backoff_delay;
  EXPECT_EQ(backoff_delay(1000ms, 1), 1000ms);
  EXPECT_EQ(backoff_delay(1000ms, 9), 256000ms);
  EXPECT_EQ(backoff_delay(1000ms, 100), 256000ms);
  EXPECT_EQ(backoff_delay(std::chrono::milliseconds::max() / 2, 3),
            std::chrono::milliseconds::max());
}

TEST(ControlChannelTest, DeliversInOrderAndClosesWithTheLastSender) {
  ControlChannel channel = ControlChannel::make();
  {
    service::supervisor::ControlSender other = channel.sender;
    EXPECT_TRUE(other.send(Control::Restart));
    EXPECT_TRUE(channel.sender.send(Control::Shutdown));
  }
  EXPECT_EQ(channel.receiver.receive_for(0ms).message, Control::Restart);
  EXPECT_EQ(channel.receiver.receive_for(0ms).message, Control::Shutdown);
  EXPECT_EQ(channel.receiver.receive_for(1ms).kind, Received::Kind::Empty);
  { [[maybe_unused]] auto gone = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.receive_for(10s).kind, Received::Kind::Closed);
}

TEST(ControlChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto sender = [] { return ControlChannel::make().sender; }();
  EXPECT_FALSE(sender.send(Control::Shutdown));
}

platform::Child spawn_sh(const std::string& script) {
  auto child = platform::Child::spawn({.program = "/bin/sh",
                                       .args = {"-c", script},
                                       .environment = platform::current_environment()});
  EXPECT_TRUE(child.has_value()) << child.error().display();
  return std::move(*child);
}

// The monitor's wait: a message from another thread or the child's exit ends it at once,
// without a poll interval to wait out (the fallback here is far longer than the test).
TEST(ControlChannelTest, AWaitOnTheChildEndsAtTheFirstMessageOrAtItsExit) {
  ControlChannel channel = ControlChannel::make();
  platform::Child sleeper = spawn_sh("sleep 30");
  const auto start = Clock::now();
  std::jthread sender([&] {
    std::this_thread::sleep_for(50ms);
    (void)channel.sender.send(Control::Restart);
  });
  const auto got = channel.receiver.receive_or_exit(sleeper, 1h);
  ASSERT_THAT(got, succeeded());
  EXPECT_EQ(got->kind, Received::Kind::Message);
  EXPECT_EQ(got->message, Control::Restart);
  sender.join();

  platform::Child quick = spawn_sh("sleep 0.05");
  const auto exited = channel.receiver.receive_or_exit(quick, 1h);
  ASSERT_THAT(exited, succeeded());
  EXPECT_EQ(exited->kind, Received::Kind::Empty);
  EXPECT_THAT(quick.poll_exit(), has_value(::testing::Optional(::testing::_)));

  // Every sender gone: only the exit can end the wait.
  { [[maybe_unused]] auto gone = std::move(channel.sender); }
  platform::Child last = spawn_sh("sleep 0.05");
  const auto closed = channel.receiver.receive_or_exit(last, 1h);
  ASSERT_THAT(closed, succeeded());
  EXPECT_EQ(closed->kind, Received::Kind::Closed);
  EXPECT_THAT(last.poll_exit(), has_value(::testing::Optional(::testing::_)));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ReadySignalTest, FiresOnceForEveryWaiterAndClosesWhenDropped) {
  std::optional<supervisor::ReadySignal> signal(std::in_place);
  auto early = signal->subscribe();
  supervisor::ReadySignal copy = *signal;
  std::atomic<bool> released{false};
  std::thread waiter([&] { released = early.wait_for(10s); });
  copy.fire();
  waiter.join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(signal->fired());
  signal->fire(); // a second fire changes nothing
  EXPECT_TRUE(signal->subscribe().wait_for(0ms));

  std::optional<supervisor::ReadySignal> unfired(std::in_place);
  auto orphan = unfired->subscribe();
  unfired.reset();
  const auto before = Clock::now();
  EXPECT_FALSE(orphan.wait_for(10s));
  EXPECT_LT(Clock::now() - before, 5s);
}

// A loop run: a shell script per cycle, a scripted validator, counters.
class SupervisorLoopTest : public TempDirTest {
protected:
  using Script = std::function<ActivationOutcome(int cycle)>;

  Result<int> run(const std::string& shell, Script outcomes, const SupervisorPolicy& policy) {
    const auto source = [&]() -> Result<RuntimeCommand> {
      ++m_cycles;
      return RuntimeCommand{
          .program = "/bin/sh", .args = {"-c", shell}, .added_env = {{"MARK", marker().string()}}};
    };
    const auto validator = [&](platform::Child& child,
                               service::supervisor::ControlReceiver&) -> Result<ActivationOutcome> {
      m_last_pid = child.pid();
      return outcomes(m_cycles);
    };
    const auto start = Clock::now();
    auto result = supervisor::supervise_with_validation(
        source, m_channel.receiver, policy, validator, {}, {},
        [this](service::ServicePhase phase) { m_phases.push_back(phase); });
    m_elapsed = Clock::now() - start;
    return result;
  }
  fs::path marker() const { return m_temp.path() / "crashed"; }
  // Sends `message` once the first child has crashed and the loop has seen it: the loop has
  // reaped the child, so that the message reaches it in its delay.
  std::jthread send_after_crash(Control message) {
    return std::jthread([this, message] {
      while (!fs::exists(marker()) || m_last_pid < 0 || platform::process_exists(m_last_pid)) {
        std::this_thread::sleep_for(2ms);
      }
      (void)m_channel.sender.send(message);
    });
  }

  ControlChannel m_channel = ControlChannel::make();
  int m_cycles = 0;
  std::vector<service::ServicePhase> m_phases; // told by the loop, on its own thread
  std::atomic<platform::Pid> m_last_pid = -1;  // read by the sender threads
  Clock::duration m_elapsed{};
};

TEST_F(SupervisorLoopTest, ACrashLoopEndsAfterFiveRestartsWithTheLastExitCode) {
  const auto result = run(
      "exit 7", [](int) { return ActivationOutcome::Active; }, fast_policy());
  ASSERT_THAT(result, has_value(7));
  EXPECT_EQ(m_cycles, 6);
  EXPECT_GE(m_elapsed, 310ms); // 10 + 20 + 40 + 80 + 160 ms of delays
}

TEST_F(SupervisorLoopTest, ADeathBySignalEndsWithOneHundredTwentyEightPlusTheSignal) {
  const auto result = run(
      "kill -KILL $$", [](int) { return ActivationOutcome::Active; }, fast_policy(1ms));
  EXPECT_THAT(result, has_value(137));
}

TEST_F(SupervisorLoopTest, ExitZeroEndsTheServiceWithoutARestart) {
  EXPECT_THAT(run(
                  "exit 0", [](int) { return ActivationOutcome::Active; }, fast_policy()),
              has_value(0));
  EXPECT_EQ(m_cycles, 1);
}

// A watched runtime is not polled: with a poll interval far beyond the test, its exit and a
// shutdown are still seen at once.
TEST_F(SupervisorLoopTest, AWatchedRuntimeIsSeenAtOnceWithoutPolling) {
  SupervisorPolicy slow = fast_policy();
  slow.poll_interval = 1h;
  EXPECT_THAT(run(
                  "sleep 0.1; exit 0", [](int) { return ActivationOutcome::Active; }, slow),
              has_value(0));
  EXPECT_LT(m_elapsed, 10s);

  std::jthread sender([this] {
    while (!fs::exists(marker())) {
      std::this_thread::sleep_for(2ms);
    }
    (void)m_channel.sender.send(Control::Shutdown);
  });
  EXPECT_THAT(
      run(
          "touch \"$MARK\"; exec sleep 30", [](int) { return ActivationOutcome::Active; }, slow),
      has_value(0));
  EXPECT_LT(m_elapsed, 10s);
}

TEST_F(SupervisorLoopTest, RollbackRestartsAreNotCounted) {
  // Six restarts asked by the validator (a rollback each), then a crash loop of its own.
  const auto result = run(
      "exit 3",
      [](int cycle) { return cycle <= 6 ? ActivationOutcome::Restart : ActivationOutcome::Active; },
      fast_policy(1ms));
  ASSERT_THAT(result, has_value(3));
  EXPECT_EQ(m_cycles, 12);
}

// The loop tells what it does: serving once a runtime passed validation, recovering when a
// validated runtime ended and another follows, restarting when a restart was asked for; a
// runtime that never passed says nothing.
TEST_F(SupervisorLoopTest, TellsItsPhaseAsItGoes) {
  using service::ServicePhase;
  using Phases = std::vector<ServicePhase>;
  EXPECT_THAT(run(
                  "exit 0", [](int) { return ActivationOutcome::Active; }, fast_policy()),
              has_value(0));
  EXPECT_EQ(m_phases, Phases{ServicePhase::Serving});

  m_phases.clear();
  m_cycles = 0;
  EXPECT_THAT(run(
                  "exit 7", [](int) { return ActivationOutcome::Active; }, fast_policy(1ms)),
              has_value(7));
  Phases crash_loop;
  for (int restart = 0; restart < 5; ++restart) {
    crash_loop.insert(crash_loop.end(), {ServicePhase::Serving, ServicePhase::Recovering});
  }
  crash_loop.push_back(ServicePhase::Serving);
  EXPECT_EQ(m_phases, crash_loop);

  m_phases.clear();
  m_cycles = 0;
  EXPECT_THAT(run(
                  "exit 3", [](int) { return ActivationOutcome::Shutdown; }, fast_policy()),
              has_value(0));
  EXPECT_EQ(m_phases, Phases{});

  m_phases.clear();
  m_cycles = 0;
  std::jthread sender([this] {
    while (!fs::exists(marker())) {
      std::this_thread::sleep_for(2ms);
    }
    (void)m_channel.sender.send(Control::Restart);
  });
  EXPECT_THAT(run(
                  "touch \"$MARK\"; exec sleep 30",
                  [](int cycle) {
                    return cycle == 1 ? ActivationOutcome::Active : ActivationOutcome::Shutdown;
                  },
                  fast_policy()),
              has_value(0));
  EXPECT_EQ(m_phases, (Phases{ServicePhase::Serving, ServicePhase::Restarting}));
}

TEST_F(SupervisorLoopTest, AValidationFailureStopsTheChildAndEndsWithTheError) {
  const auto source = [&]() -> Result<RuntimeCommand> {
    ++m_cycles;
    return RuntimeCommand{.program = "/bin/sleep", .args = {"30"}};
  };
  const auto validator = [&](platform::Child& child,
                             service::supervisor::ControlReceiver&) -> Result<ActivationOutcome> {
    m_last_pid = child.pid();
    return fail("runtime did not pass health validation within 0 seconds: refused");
  };
  const auto result =
      supervisor::supervise_with_validation(source, m_channel.receiver, fast_policy(), validator);
  EXPECT_THAT(result,
              failed_with("runtime did not pass health validation within 0 seconds: refused"));
  EXPECT_EQ(m_cycles, 1);
  EXPECT_FALSE(platform::process_exists(m_last_pid));
}

TEST_F(SupervisorLoopTest, ShutdownDuringTheDelayEndsAtOnceWithZero) {
  const auto sender = send_after_crash(Control::Shutdown);
  const auto result = run(
      "touch \"$MARK\"; exit 5", [](int) { return ActivationOutcome::Active; }, fast_policy(20s));
  EXPECT_THAT(result, has_value(0));
  EXPECT_EQ(m_cycles, 1);
  EXPECT_LT(m_elapsed, 10s);
}

TEST_F(SupervisorLoopTest, RestartDuringTheDelayStartsTheNextCycleAtOnce) {
  const auto sender = send_after_crash(Control::Restart);
  const auto result = run(
      "touch \"$MARK\"; exit 5",
      [](int cycle) {
        return cycle == 1 ? ActivationOutcome::Active : ActivationOutcome::Shutdown;
      },
      fast_policy(20s));
  EXPECT_THAT(result, has_value(0));
  EXPECT_EQ(m_cycles, 2);
  EXPECT_LT(m_elapsed, 10s);
}

TEST_F(SupervisorLoopTest, ShutdownStopsARunningChildPolitely) {
  std::jthread sender([this] {
    while (m_last_pid < 0) {
      std::this_thread::sleep_for(2ms);
    }
    (void)m_channel.sender.send(Control::Shutdown);
  });
  // The script ends with its own code on SIGTERM; the service still ends with 0.
  const auto result = run(
      "trap 'exit 9' TERM; touch \"$MARK\"; while :; do sleep 0.05; done",
      [](int) { return ActivationOutcome::Active; }, fast_policy());
  EXPECT_THAT(result, has_value(0));
  EXPECT_LT(m_elapsed, 300ms + 5s);
  EXPECT_FALSE(platform::process_exists(m_last_pid));
}

TEST_F(SupervisorLoopTest, AChildThatIgnoresTheStopRequestIsKilledAfterTheGrace) {
  std::jthread sender([this] {
    while (!fs::exists(marker())) {
      std::this_thread::sleep_for(2ms);
    }
    (void)m_channel.sender.send(Control::Shutdown);
  });
  // An ignored SIGTERM is inherited by the sleep too: only the kill of the group ends them.
  const auto result = run(
      "trap '' TERM; touch \"$MARK\"; sleep 30", [](int) { return ActivationOutcome::Active; },
      fast_policy());
  EXPECT_THAT(result, has_value(0));
  EXPECT_GE(m_elapsed, 300ms);
  EXPECT_LT(m_elapsed, 10s);
  EXPECT_FALSE(platform::process_exists(m_last_pid));
}

TEST_F(SupervisorLoopTest, AFailingCommandSourceEndsTheLoopWithItsError) {
  const auto source = []() -> Result<RuntimeCommand> {
    return fail("selected runtime lock was poisoned");
  };
  const auto validator = [](platform::Child&,
                            service::supervisor::ControlReceiver&) -> Result<ActivationOutcome> {
    return ActivationOutcome::Active;
  };
  EXPECT_THAT(
      supervisor::supervise_with_validation(source, m_channel.receiver, fast_policy(), validator),
      failed_with("selected runtime lock was poisoned"));
}

} // namespace
} // namespace lumetra::test
