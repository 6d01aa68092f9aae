// The health answer the validator reads, its time limit setting, and the stay-alive check of
// the modes without HTTP.
#include "service/activation.hpp"

#include "runtime/runtime_selection.hpp"
#include "runtime/state_store.hpp"
#include "support/eventually.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;

TEST(HealthResponseTest, ReadsTheFourMembersAndIgnoresOthers) {
  const auto read = service::read_health_response(
      R"({"status":"ready","product":"lumetra-mcp","runtime_version":"1.2.3","database_schema":4,"extra":[1]})");
  ASSERT_THAT(read, succeeded());
  EXPECT_EQ(read->status, "ready");
  EXPECT_EQ(read->product, "lumetra-mcp");
  EXPECT_EQ(read->runtime_version, "1.2.3");
  EXPECT_EQ(read->database_schema, 4u);
}

TEST(HealthResponseTest, RefusesMissingMembersWrongTypesAndBadJson) {
  const struct {
    const char* body;
    const char* fault;
  } cases[] = {
      {R"({"status":"ready","product":"lumetra-mcp","runtime_version":"1"})",
       "missing field `database_schema`"},
      {R"({"status":"ready","product":"lumetra-mcp","runtime_version":"1","database_schema":-1})",
       "expected u64"},
      {R"({"status":"ready","product":"lumetra-mcp","runtime_version":"1","database_schema":"1"})",
       "invalid type"},
      {R"({"status":1,"product":"lumetra-mcp","runtime_version":"1","database_schema":1})",
       "invalid type"},
      {R"([1,2])", "invalid type"},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(service::read_health_response(c.body), failed_with(HasSubstr(c.fault))) << c.body;
  }
}

TEST(HealthTimeoutTest, TakesAStrictUnsignedNumberElseNinety) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 90}, {"", 90},    {"abc", 90}, {" 5", 90}, {"5 ", 90},
      {"-1", 90},         {"+30", 30}, {"30", 30},  {"0", 0},   {"18446744073709551616", 90},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value) {
      env.set("LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS", *c.value);
    } else {
      env.unset("LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS");
    }
    EXPECT_EQ(service::health_timeout(), c.seconds) << c.value.value_or("(unset)");
  }
  ScopedEnv env;
  env.set("LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS", "18446744073709551615");
  EXPECT_GT(service::health_timeout(), 1'000'000'000u); // bounded, yet far beyond any wait
}

// Over the standard streams a runtime counts as started after two seconds alive; one that
// ends with 0 before that has finished its work (its client closed the input) and ends the
// service normally, while any other end is a failed start.
// Validates a `/bin/sh -c script` child as a start of `artifact` over the standard streams.
Result<service::supervisor::ActivationOutcome>
validate_script(const std::string& script, service::ActivationContext& context,
                service::supervisor::ControlReceiver& control) {
  auto child = platform::Child::spawn({.program = "/bin/sh",
                                       .args = {"-c", script},
                                       .environment = platform::current_environment()});
  EXPECT_TRUE(child.has_value()) << child.error().display();
  return service::validate_activation(*child, control, context);
}

service::ActivationContext context_of(runtime::RuntimeArtifact artifact) {
  service::ActivationContext context;
  context.artifact = std::make_shared<runtime::SharedArtifact>();
  context.artifact->artifact = std::move(artifact);
  return context;
}

class StayAliveTest : public TempDirTest {
protected:
  Result<service::supervisor::ActivationOutcome> validate(const std::string& script) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    service::ActivationContext context = context_of({.version = "1.0.0"});
    const auto start = std::chrono::steady_clock::now();
    auto outcome = validate_script(script, context, m_channel.receiver);
    m_elapsed = std::chrono::steady_clock::now() - start;
    m_fired = context.ready.fired();
    return outcome;
  }
  service::supervisor::ControlChannel m_channel = service::supervisor::ControlChannel::make();
  std::chrono::steady_clock::duration m_elapsed{};
  bool m_fired = false;
};

TEST_F(StayAliveTest, AnOrderlyEndDuringTheCheckEndsTheServiceWithZero) {
  using service::supervisor::ActivationOutcome;
  EXPECT_THAT(validate("exit 0"), has_value(ActivationOutcome::Shutdown));
  EXPECT_LT(m_elapsed, std::chrono::seconds(2));
  EXPECT_FALSE(m_fired);
}

TEST_F(StayAliveTest, AnyOtherEndDuringTheCheckIsAFailedStart) {
  EXPECT_THAT(validate("exit 3"), failed_with("runtime exited during activation: exit code: 3"));
  EXPECT_THAT(validate("kill -KILL $$"),
              failed_with("runtime exited during activation: signal: 9"));
}

TEST_F(StayAliveTest, TwoSecondsAliveIsAStart) {
  using service::supervisor::ActivationOutcome;
  EXPECT_THAT(validate("exec sleep 30"), has_value(ActivationOutcome::Active));
  EXPECT_GE(m_elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(m_fired);
}

// An editor's session only tries a staged release out, and acts on the release it ran alone:
// another release put in its place while the session's check ran stays pending, and nothing
// is adopted or recorded for either.
class TriedOutIdentityTest : public TempDirTest {
protected:
  static runtime::RuntimeRecord record_of(const std::string& version, std::uint64_t sequence) {
    return {.version = version, .sequence = sequence, .sha256 = "sha-" + version};
  }
  // Runs staged release 2.0.0 over the standard streams while the state's pending release is
  // replaced by 3.0.0 as soon as the runtime has started (it touches $MARK).
  Result<service::supervisor::ActivationOutcome>
  validate_while_replaced(const std::string& script) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
    const std::filesystem::path mark = m_temp.path() / "started";
    env.set("MARK", mark.string());
    const runtime::StateStore store = runtime::state_store();
    runtime::UpdateState state = runtime::UpdateState::bootstrap(record_of("1.0.0", 1));
    state.stage(record_of("2.0.0", 2));
    EXPECT_TRUE(store.save(state).has_value());
    std::thread other([&] {
      (void)eventually([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(10));
      const auto lock = store.acquire_lock();
      runtime::UpdateState replaced = **store.load();
      replaced.stage(record_of("3.0.0", 3));
      EXPECT_TRUE(store.save(replaced).has_value());
    });
    service::ActivationContext context =
        context_of(runtime::runtime_artifact_from_record(record_of("2.0.0", 2)));
    auto outcome = validate_script(script, context, m_channel.receiver);
    other.join();
    m_after = **store.load();
    return outcome;
  }
  service::supervisor::ControlChannel m_channel = service::supervisor::ControlChannel::make();
  runtime::UpdateState m_after;
};

TEST_F(TriedOutIdentityTest, AHealthySessionAdoptsNothingOnceAnotherReleaseIsPending) {
  using service::supervisor::ActivationOutcome;
  EXPECT_THAT(validate_while_replaced("touch \"$MARK\"; exec sleep 30"),
              has_value(ActivationOutcome::Active));
  EXPECT_EQ(m_after.active, record_of("1.0.0", 1));
  EXPECT_EQ(m_after.last_known_good, record_of("1.0.0", 1));
  EXPECT_EQ(m_after.pending, record_of("3.0.0", 3)) << "never adopted without running it";
}

TEST_F(TriedOutIdentityTest, AFailedSessionRecordsNothingOnceAnotherReleaseIsPending) {
  EXPECT_THAT(validate_while_replaced("touch \"$MARK\"; sleep 1; exit 3"),
              failed_with("runtime exited during activation: exit code: 3"));
  EXPECT_EQ(m_after.active, record_of("1.0.0", 1));
  EXPECT_EQ(m_after.pending, record_of("3.0.0", 3)) << "never dropped without running it";
  EXPECT_FALSE(m_after.last_failure);
}

} // namespace
} // namespace lumetra::test
