// The MCP client against a server built with the official MCP TypeScript SDK (Streamable
// HTTP, sessions on), in its event-stream and its JSON answer modes. The server is
// tests/peers/mcp_sdk/server.mjs; scripts/npm_peers.sh installs its packages.
#include "service/mcp_client.hpp"

#include "net/http_client.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>

namespace lumetra::service {
namespace {

using nlohmann::json;
using test::has_value;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// LUMETRA_PEERS_DIR and LUMETRA_NODE are macros the build has to define; the server script and its
// node_modules folder are both looked up below this path.
const std::filesystem::path k_peer_dir = std::filesystem::path(LUMETRA_PEERS_DIR) / "mcp_sdk";

// The bool parameter picks the answer mode: true starts the server with --json, false without it.
// Every test gets its own server process and port, so session counts start afresh.
class McpSdkPeerTest : public ::testing::TestWithParam<bool> {
protected:
  // The assertions here are fatal, so a missing node or SDK ends the test before its body runs and
  // before a process is started.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(LUMETRA_NODE))
        << "node not found; run scripts/bootstrap.sh";
    ASSERT_TRUE(std::filesystem::exists(k_peer_dir / "node_modules" / "@modelcontextprotocol"))
        << "the SDK is not installed; run scripts/npm_peers.sh";
    test::RunOptions options;
    options.args = {(k_peer_dir / "server.mjs").string()};
    if (GetParam()) {
      options.args.emplace_back("--json");
    }
    m_server = std::make_unique<test::BackgroundProcess>(LUMETRA_NODE, options);
    // The server picks the port and prints it, so nothing can connect before this line is read.
    // The read waits at most 30 seconds.
    const std::optional<std::string> line = m_server->read_line(30s);
    ASSERT_TRUE(line.has_value()) << "the SDK server did not start";
    ASSERT_THAT(*line, StartsWith("listening "));
    // "listening " is ten characters long, so the number starts at index 10: "listening 41234"
    // gives 41234. The prefix check above has to come first, since substr throws on a shorter
    // line.
    m_port = static_cast<std::uint16_t>(std::stoul(line->substr(10)));
  }

  // A failed assertion in here returns from this helper only; the calling test records the failure
  // and goes on.
  void forget_sessions() const {
    const net::HttpRequest request{.url =
                                       fmt::format("http://127.0.0.1:{}/forget-sessions", m_port)};
    const Result<net::HttpResponse> answer = net::http_post(request, "");
    ASSERT_THAT(answer, test::succeeded());
    ASSERT_EQ(answer->status, 204);
  }

  // A function that returns a value cannot use fatal assertions, so a failed request is recorded
  // and answered with -1. An object without "open" gives -1 too, which matches neither count the
  // tests expect.
  [[nodiscard]] int open_sessions() const {
    const net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/sessions", m_port)};
    const Result<net::HttpResponse> answer = net::http_get(request);
    EXPECT_THAT(answer, test::succeeded());
    return answer ? json::parse(answer->body, nullptr, false).value("open", -1) : -1;
  }

  std::unique_ptr<test::BackgroundProcess> m_server;
  std::uint16_t m_port = 0;
};

INSTANTIATE_TEST_SUITE_P(AnswerMode, McpSdkPeerTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           return param_info.param ? "Json" : "EventStream";
                         });

TEST_P(McpSdkPeerTest, CallsToolsAndSurvivesALostSession) {
  McpClient client = McpClient::with_timeout(m_port, 20s);
  EXPECT_THAT(client.call("echo", json{{"text", "hi"}}),
              has_value(json{{"echoed", {{"text", "hi"}}}}));
  ASSERT_TRUE(client.initialized());
  ASSERT_TRUE(client.session_id().has_value());
  // Copied before the sessions are dropped, because the client holds another id after the next
  // call.
  const std::string first_session = *client.session_id();

  // The client still holds the old id here. The next call has to succeed all the same and leave a
  // different id behind.
  forget_sessions();
  EXPECT_THAT(client.call("echo", json{{"text", "again"}}),
              has_value(json{{"echoed", {{"text", "again"}}}}));
  ASSERT_TRUE(client.session_id().has_value());
  EXPECT_NE(*client.session_id(), first_session);
  EXPECT_THAT(client.call("echo", json::object()), has_value(json{{"echoed", json::object()}}));
}

// A client that goes ends its session: the server holds none of them afterwards.
TEST_P(McpSdkPeerTest, EndsItsSessionWhenItGoes) {
  for (int i = 0; i < 3; ++i) {
    // Declared inside the loop so that it is destroyed at the end of each pass. A session left
    // open would make the second pass count 2 instead of 1.
    McpClient client = McpClient::with_timeout(m_port, 20s);
    ASSERT_THAT(client.call("echo", json::object()), test::succeeded());
    EXPECT_EQ(open_sessions(), 1);
  }
  EXPECT_EQ(open_sessions(), 0);
}

TEST_P(McpSdkPeerTest, ReportsToolErrorsOfBothKinds) {
  McpClient client = McpClient::with_timeout(m_port, 20s);
  const Result<json> flagged = client.call("fail", json::object());
  ASSERT_FALSE(flagged.has_value());
  const auto* cause = flagged.error().find<McpCallError>();
  ASSERT_NE(cause, nullptr) << flagged.error().display();
  EXPECT_EQ(*cause, (McpCallError{McpCallError::Tool{0, "the tool failed on purpose",
                                                     "the tool failed on purpose"}}));

  // The same client is used again: a tool error does not spoil the connection for the next call.
  const Result<json> thrown = client.call("nope", json::object());
  ASSERT_FALSE(thrown.has_value());
  cause = thrown.error().find<McpCallError>();
  ASSERT_NE(cause, nullptr) << thrown.error().display();
  // Checked before std::get, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<McpCallError::Tool>(cause->value)) << cause->debug();
  EXPECT_EQ(std::get<McpCallError::Tool>(cause->value).message, "unknown tool nope");
}

} // namespace
} // namespace lumetra::service
