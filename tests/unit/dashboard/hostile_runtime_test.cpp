// What the dashboard answers for a runtime that answers badly, over real sockets: deep
// documents give an error answer of their own, and the dashboard lives through every case.
#include "running_dashboard.hpp"

#include "support/hostile_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;

class HostileRuntimeTest : public test::TempDirTest,
                           public ::testing::WithParamInterface<test::HostileCase> {
protected:
  test::HostileRuntime m_runtime{GetParam().answers};
};

TEST_P(HostileRuntimeTest, DashboardAnswersAndLives) {
  const testing::RunningDashboard dashboard(m_temp.path() / "install", m_runtime.port(),
                                            std::chrono::seconds(30));
  for (const std::string path : {"/api/health", "/api/status", "/api/repos"}) {
    const test::RawAnswer answer = dashboard.get(path);
    EXPECT_THAT(answer.status, ::testing::AnyOf(200, 502)) << path << ": " << answer.body;
    if (GetParam().name.starts_with("deep_") && GetParam().name != "deep_status_details") {
      EXPECT_EQ(answer.status, 502) << path;
      EXPECT_EQ(json::parse(answer.body, nullptr, false).value("error", ""), "invalid_response")
          << path;
    }
  }
  EXPECT_EQ(dashboard.get("/api/dashboard/identity").status, 200) << "the dashboard died";
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileRuntimeTest, ::testing::ValuesIn(test::hostile_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace lumetra::dashboard
