// An editor's session over standard streams, with the official MCP SDK's client as the editor
// (tests/peers/mcp_sdk/stdio_client.mjs): a runtime that crashes during a call ends the
// service with the runtime's code, so the editor sees its server end at once instead of
// waiting on a call that no runtime will answer.
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/standin_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path k_peer_dir = fs::path(LUMETRA_PEERS_DIR) / "mcp_sdk";

class StdioSessionTest : public PrivateInstallTest {
protected:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    ASSERT_TRUE(fs::exists(LUMETRA_NODE)) << "node not found; run scripts/bootstrap.sh";
    ASSERT_TRUE(fs::exists(k_peer_dir / "node_modules" / "@modelcontextprotocol"))
        << "the SDK is not installed; run scripts/npm_peers.sh";
    publish_standin(m_site, "1.0.0");
  }

  // The SDK client's report of one call over `lumetra-mcp serve --stdio`.
  json call_over_stdio(const json& faults) {
    m_temp.write(fs::relative(faults_file(), m_temp.path()).string(), faults.dump());
    const RunResult client =
        run_process(LUMETRA_NODE, {.args = {(k_peer_dir / "stdio_client.mjs").string(), "--tool",
                                            "lumetra_manage_repos", "--arguments",
                                            R"({"action":"list"})", "--deadline-ms", "30000", "--",
                                            lumetra_binary().string(), "serve", "--stdio"},
                                   .env = release_env({{"LUMETRA_MCP_TEST_BACKOFF_BASE_MS", "10"}}),
                                   .timeout = 90s});
    EXPECT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    m_err = client.err;
    const json report = json::parse(client.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << client.out << client.err;
    return report.is_object() ? report : json::object();
  }
  std::string m_err;
};

TEST_F(StdioSessionTest, ACallIsAnsweredByTheRuntime) {
  const json report = call_over_stdio(json::object());
  EXPECT_EQ(report.value("outcome", ""), "result") << report.dump() << m_err;
}

TEST_F(StdioSessionTest, ARuntimeCrashDuringACallEndsTheServiceAndTheClientSeesIt) {
  // The call arrives within the runtime's first two seconds (its stay-alive check); it crashes
  // on it only once that check has passed, so that the supervisor has taken it for running.
  const json report =
      call_over_stdio(json{{"crash_on_tool_call_after_ms", 4000}, {"crash_exit_code", 3}});
  EXPECT_EQ(report.value("outcome", ""), "error") << report.dump() << m_err;
  EXPECT_EQ(read_events(events_file(), "start").size(), 1U) << "a second runtime was started";
  EXPECT_THAT(m_err, ::testing::HasSubstr("exit code: 3"));
}

} // namespace
} // namespace lumetra::test
