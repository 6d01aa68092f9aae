// The MCP client against a fake server on 127.0.0.1: what goes over the wire, the session,
// the retry after a lost session, and each failure the callers tell apart.
#include "service/mcp_client.hpp"

#include "support/fake_mcp_server.hpp"
#include "support/free_port.hpp"
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::service {
namespace {

using nlohmann::json;
using test::failed_with;
using test::FakeMcpReply;
using test::FakeMcpRequest;
using test::FakeMcpServer;
using test::free_port;
using test::has_value;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The McpCallError of a failed call, or a test failure.
McpCallError call_error(const Result<json>& result) {
  EXPECT_FALSE(result.has_value());
  // The EXPECT above does not stop the function, so this return avoids asking a success for its
  // error.
  if (result) {
    return {};
  }
  const auto* cause = result.error().find<McpCallError>();
  EXPECT_NE(cause, nullptr) << result.error().display();
  // Without this return the dereference at the end would go through a null pointer when the
  // failure is of another type.
  if (cause == nullptr) {
    return {};
  }
  EXPECT_EQ(result.error().display(), cause->display()) << "no context may be added";
  return *cause;
}

// Keeps the order in which the requests were recorded, so a test can compare the whole exchange at
// once.
std::vector<std::string> methods(const std::vector<FakeMcpRequest>& requests) {
  std::vector<std::string> names;
  for (const FakeMcpRequest& request : requests) {
    names.push_back(request.method());
  }
  return names;
}

// Builds the answer of a tool whose output is the given value. The value goes in as dumped text
// inside a content item, so a client that unwraps it must parse that text to get the value back.
// The id has to be the one the client will use next, or a client reading an event stream finds no
// response to its request.
json rpc_result(int id, const json& value) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"result", {{"content", json::array({{{"type", "text"}, {"text", value.dump()}}})}}}};
}

// Each TEST_P runs twice, once with the server set to plain JSON and once to an event stream, so
// the behaviour checked here must not depend on the framing.
class McpClientTest : public ::testing::TestWithParam<bool> {
protected:
  // The framing is set before the test body creates a client, so the handshake is already covered
  // by it.
  void SetUp() override { m_server.set_event_stream(GetParam()); }
  FakeMcpServer m_server;
};

INSTANTIATE_TEST_SUITE_P(Framing, McpClientTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           // Gives the two runs readable names in place of an index.
                           return param_info.param ? "EventStream" : "Json";
                         });

TEST_P(McpClientTest, OpensTheSessionOnFirstUseAndNumbersEveryRequest) {
  McpClient client(m_server.port());
  // The keys are given as b, a on purpose: nlohmann::json keeps object keys sorted, so the body on
  // the wire has a before b and can be compared as an exact string.
  EXPECT_THAT(client.call("echo", json{{"b", 1}, {"a", "x"}}),
              has_value(json{{"a", "x"}, {"b", 1}}));
  EXPECT_THAT(client.call("echo", json::array({1})), has_value(json::array({1})));

  const auto requests = m_server.requests();
  // Two calls make four requests: the handshake, its notification and one tools/call each. The
  // later checks index into this list, hence the ASSERT.
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(
      requests[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"lumetra-mcp","version":"4.7.0"},"protocolVersion":"2024-11-05"}})");
  // A notification carries no id and uses up no number, which is why the tool calls that follow
  // are 2 and 3.
  EXPECT_EQ(requests[1].body,
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(
      requests[2].body,
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})");
  EXPECT_EQ(requests[3].json["id"], 3);
  // There is no session to name until the server has answered the handshake; from the notification
  // on, each request carries the id it gave.
  EXPECT_EQ(requests[0].header("mcp-session-id"), std::nullopt);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("content-type"), "application/json") << i;
    EXPECT_EQ(requests[i].header("accept"), "application/json, text/event-stream") << i;
    if (i > 0) {
      EXPECT_EQ(requests[i].header("mcp-session-id"), "session-1") << i;
    }
  }
  // Ids 1 to 3 are spent, so the counter stands at 4.
  EXPECT_EQ(client.next_id(), 4U);
  EXPECT_TRUE(client.initialized());
}

TEST_P(McpClientTest, KeepsTheHandshakeSessionWhateverLaterAnswersSay) {
  McpClient client(m_server.port());
  ASSERT_THAT(client.call("echo", json::object()), test::succeeded());
  // The handshake took id 1 and the first call id 2, so the prepared answer has to carry 3. Its
  // session header names another session, which the client must ignore.
  m_server.push_reply(
      FakeMcpReply{.body = rpc_result(3, json{{"n", 1}}).dump(), .session_id = "other"});
  EXPECT_THAT(client.call("echo", json::object()), has_value(json{{"n", 1}}));
  ASSERT_THAT(client.call("echo", json::object()), test::succeeded());
  // The last request went out after the answer with "other" had been read, so its header shows
  // that the stored id was not replaced.
  EXPECT_EQ(m_server.requests().back().header("mcp-session-id"), "session-1");
  EXPECT_EQ(client.session_id(), "session-1");
}

TEST_P(McpClientTest, OpensANewSessionOnceWhenTheServerForgotIt) {
  McpClient client(m_server.port());
  ASSERT_THAT(client.call("echo", json{{"n", 1}}), test::succeeded());
  m_server.forget_sessions();
  // The caller sees only the final value: the refused call, the new handshake and the repeated
  // call all happen inside this one call.
  EXPECT_THAT(client.call("echo", json{{"n", 2}}), has_value(json{{"n", 2}}));

  // The third name is the first call, the fourth the refused one. A handshake and a single repeat
  // follow, with no further attempts.
  EXPECT_THAT(methods(m_server.requests()),
              ElementsAre("initialize", "notifications/initialized", "tools/call", "tools/call",
                          "initialize", "notifications/initialized", "tools/call"));
  const auto calls = m_server.requests_of("tools/call");
  EXPECT_EQ(calls[1].header("mcp-session-id"), "session-1");
  EXPECT_EQ(calls[2].header("mcp-session-id"), "session-2");
  // The repeat is a new request with a new id: 1 handshake, 2 first call, 3 refused call, 4 second
  // handshake, 5 repeat.
  EXPECT_EQ(calls[2].json["id"], 5);
  EXPECT_EQ(client.session_id(), "session-2");
}

TEST_P(McpClientTest, GivesUpWhenTheNewSessionIsRefusedAsWell) {
  McpClient client(m_server.port());
  ASSERT_THAT(client.call("echo", json::object()), test::succeeded());
  const std::string gone =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})";
  // The prepared replies are used in the order they are pushed: 404 for the call with id 3, a
  // handshake with id 4 that opens s2, 202 for the notification, and 404 for the repeated call.
  // The last one is plain text, so the failure cannot rest on a JSON-RPC error in the body.
  m_server.push_reply(FakeMcpReply{.status = 404, .body = gone});
  m_server.push_reply(
      FakeMcpReply{.body = R"({"jsonrpc":"2.0","id":4,"result":{"protocolVersion":"2024-11-05"}})",
                   .session_id = "s2"});
  m_server.push_reply(FakeMcpReply{.status = 202, .body = ""});
  m_server.push_reply(
      FakeMcpReply{.status = 404, .body = "Not Found", .content_type = "text/plain"});
  EXPECT_THAT(client.call("echo", json::object()),
              failed_with("MCP server answered 404 for a new session as well"));
  // Three requests for the first call, then the refused call, two for the new session and one
  // repeat make seven. An eighth would mean that the client keeps trying.
  EXPECT_EQ(m_server.requests().size(), 7U);
}

TEST_P(McpClientTest, RetriesNothingOnA404WithoutASession) {
  McpClient client(m_server.port());
  // The handshake succeeds but sets no session id, so the client has nothing to name in later
  // requests.
  m_server.push_reply(FakeMcpReply{.body = R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  // No session id came back, so the server finds none on the tool call and answers 404.
  const McpCallError error = call_error(client.call("echo", json::object()));
  // With no session to lose, the 404 is not a reason to reconnect, and its JSON-RPC error reaches
  // the caller as an ordinary tool error.
  EXPECT_EQ(error, (McpCallError{McpCallError::Tool{-32001, "Session not found", std::nullopt}}));
  // Handshake, notification and one tool call; a repeat would add to these three.
  EXPECT_EQ(m_server.requests().size(), 3U);
}

TEST(McpClientFailureTest, RetriesAFailedHandshakeWithTheNextId) {
  FakeMcpServer server;
  McpClient client(server.port());
  // The refusal comes with a session id, to check that a failed handshake leaves none behind. Its
  // error has no message, hence "unknown error" in the failure.
  server.push_reply(FakeMcpReply{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})",
                                 .session_id = "discarded"});
  EXPECT_THAT(client.call("echo", json::object()),
              failed_with("MCP initialize failed: unknown error"));
  EXPECT_FALSE(client.initialized());
  EXPECT_EQ(client.session_id(), std::nullopt);

  // The second attempt is refused as well, this time with a message, which must show up in the
  // failure.
  server.push_reply(FakeMcpReply{.body = R"({"error":{"message":"too early"}})"});
  EXPECT_THAT(client.call("echo", json::object()), failed_with("MCP initialize failed: too early"));
  EXPECT_THAT(client.call("echo", json{{"ok", true}}), has_value(json{{"ok", true}}));
  const auto handshakes = server.requests_of("initialize");
  ASSERT_EQ(handshakes.size(), 3U);
  // A failed handshake uses up its id. Attempts 1 and 2 fail, 3 opens the session, and the tool
  // call gets 4.
  EXPECT_EQ(handshakes[1].json["id"], 2);
  EXPECT_EQ(handshakes[2].json["id"], 3);
  EXPECT_EQ(server.requests_of("tools/call").at(0).json["id"], 4);
}

TEST(McpClientFailureTest, NamesAnUnreachableServerAndStaysUninitialised) {
  McpClient client(free_port()); // reserved, and nothing listens on it
  const McpCallError error = call_error(client.call("echo", json::object()));
  // The kind of failure is checked first and stops the test, because the texts below belong to
  // Unreachable alone.
  ASSERT_TRUE(std::holds_alternative<McpCallError::Unreachable>(error.value)) << error.debug();
  EXPECT_THAT(error.display(), StartsWith("Could not connect to Lumetra service: "));
  // The system's own reason stands between a fixed start and a fixed hint, so the message is
  // matched in parts and not as a whole.
  EXPECT_THAT(error.display(), HasSubstr("Connection refused"));
  EXPECT_THAT(error.display(), EndsWith(". Run `lumetra-mcp start` to start it."));
  EXPECT_THAT(error.debug(), StartsWith("Unreachable { message: \"Could not connect"));
  EXPECT_FALSE(client.initialized());
  // The handshake took id 1 although it never reached a server, so the next attempt starts at 2.
  EXPECT_EQ(client.next_id(), 2U);
}

TEST(McpClientFailureTest, ReportsTheTimeLimitWhenTheServerIsSlow) {
  FakeMcpServer server;
  McpClient client = McpClient::with_timeout(server.port(), 300ms);
  // The reply goes to the handshake, the first request of the call. Its delay of 10s is far beyond
  // the limit of 300ms, so the client has to give up by itself.
  server.push_reply(FakeMcpReply{.body = "{}", .delay = 10s});
  const auto started = std::chrono::steady_clock::now();
  const McpCallError error = call_error(client.call("echo", json::object()));
  // 5s leaves a slow machine plenty of room above 300ms and is still below the 10s delay, so a
  // client that waited for the reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(error, (McpCallError{McpCallError::Timeout{
                       "Lumetra did not answer within 300ms. It may still be working on the "
                       "request; check with `lumetra-mcp status`."}}));
  // Whole seconds are written in seconds, while the 300ms above stay in milliseconds.
  EXPECT_EQ(format_timeout(60s), "60s");
  EXPECT_EQ(format_timeout(20s), "20s");
  // Creating a client connects to nothing, since the session is opened on first use, so the port
  // number does not matter here.
  EXPECT_EQ(McpClient(1).timeout(), 60s);
}

TEST(McpClientFailureTest, MapsErrorAnswersAndBadBodiesOfAToolCall) {
  FakeMcpServer server;
  McpClient client(server.port());
  // Opens the session first, so that each prepared reply below meets a tool call and not the
  // handshake. It also uses up ids 1 and 2, which is why the first reply carries 3.
  ASSERT_THAT(client.call("echo", json::object()), test::succeeded());

  server.push_reply(FakeMcpReply{
      .status = 500,
      .body = R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params",)"
              R"("data":{"message":"repo_id missing"}}})"});
  // The JSON-RPC error counts for more than the status 500: the caller gets the code, message and
  // detail from the body, not an HTTP failure.
  EXPECT_EQ(call_error(client.call("echo", json::object())),
            (McpCallError{McpCallError::Tool{-32602, "Invalid params", "repo_id missing"}}));

  server.push_reply(FakeMcpReply{.body = "<html>oops</html>", .content_type = "text/html"});
  EXPECT_THAT(client.call("echo", json::object()),
              failed_with("Invalid JSON from MCP server: <html>oops</html>"));

  // One byte over the limit is enough. The body is all blanks and would otherwise read as an empty
  // answer, so the message proves that the size was what stopped it.
  server.push_reply(FakeMcpReply{.body = std::string(k_mcp_answer_max_bytes + 1, ' ')});
  EXPECT_THAT(client.call("echo", json::object()),
              failed_with(StartsWith("failed to read MCP response body: response body exceeds")));

  // A request is owed an answer, so an empty body fails even under a good status.
  server.push_reply(FakeMcpReply{.body = "", .content_type = "text/plain"});
  EXPECT_THAT(client.call("echo", json::object()), failed_with("the runtime sent an empty answer"));
  server.push_reply(FakeMcpReply{.status = 500, .body = ""});
  EXPECT_THAT(client.call("echo", json::object()),
              failed_with("the runtime answered HTTP 500 with an empty body"));
  // Five failed calls in a row leave the session usable, and the single handshake counted below
  // shows that none of them made the client reconnect.
  EXPECT_THAT(client.call("echo", json{{"still", "fine"}}), has_value(json{{"still", "fine"}}));
  EXPECT_EQ(server.requests_of("initialize").size(), 1U);
}

// A server that keeps an event stream open after the response (with pings) is left as soon as
// the response has come: the call ends long before the client's time limit.
TEST(McpClientStreamTest, LeavesAnOpenStreamOnceItsResponseHasCome) {
  FakeMcpServer server;
  McpClient client = McpClient::with_timeout(server.port(), 30s);
  ASSERT_THAT(client.call("echo", json::object()), test::succeeded());
  // Before the awaited response come a notification, a response with the foreign id 9 and a ping,
  // none of which may end the call. The awaited id is 3, after the handshake and the first call.
  server.push_reply(
      FakeMcpReply{.body = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                           "data: " +
                           rpc_result(9, json{{"other", true}}).dump() +
                           "\n\n: ping\n\ndata: " + rpc_result(3, json{{"n", 3}}).dump() + "\n\n",
                   .content_type = "text/event-stream",
                   .keep_open = true});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(client.call("echo", json::object()), has_value(json{{"n", 3}}));
  // The server keeps the connection open, so a client that waited for the end of the stream would
  // run into its limit of 30s. Finishing within 15s means it left on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// A client that opened a session ends it when it goes, and only then; one that never opened
// one sends nothing.
TEST(McpClientSessionTest, EndsItsSessionWithDeleteWhenItGoes) {
  FakeMcpServer server;
  {
    McpClient client(server.port());
    ASSERT_THAT(client.call("echo", json::object()), test::succeeded());
    // The session passes to the new object. Both objects are destroyed at the end of the block,
    // and the one moved from must not end the session a second time.
    McpClient moved(std::move(client));
    ASSERT_THAT(moved.call("echo", json::object()), test::succeeded());
    // Checked while the client still lives: neither the move nor the calls may have sent a DELETE.
    EXPECT_THAT(methods(server.requests()),
                ElementsAre("initialize", "notifications/initialized", "tools/call", "tools/call"));
  }
  const auto requests = server.requests();
  // Four requests from inside the block and exactly one DELETE after it.
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests.back().verb, "DELETE");
  EXPECT_EQ(requests.back().header("mcp-session-id"), "session-1");
  { McpClient unused(server.port()); }
  // The count has not moved, so the client that was created and dropped without a call sent
  // nothing.
  EXPECT_EQ(server.requests().size(), 5U);

  // A server that refuses the DELETE or is gone changes nothing for the caller.
  McpClient refused(free_port());
  refused.end_session();
  EXPECT_FALSE(refused.initialized());
}

} // namespace
} // namespace lumetra::service
