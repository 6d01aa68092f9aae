// The health answer the validator reads and its time limit setting.
#include "service/activation.hpp"

#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

} // namespace
} // namespace lumetra::test
