// What the built binary's `repos` commands and status panel make of runtime answers that fail
// in ordinary ways: a handler that crashed, a tool result flagged as an error, an empty answer,
// an event stream that stays open after its response; and the end of every session they open.
#include "support/fake_mcp_server.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The tool call of a fresh client carries id 2 (the handshake has 1).
std::string tool_result(const std::string& text, bool is_error = false) {
  // The explicit `json::array` keeps `content` a list with one object in it; the text stays a
  // plain string there even when it holds JSON itself.
  json result = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) {
    result["isError"] = true;
  }
  return json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", result}}.dump();
}

// The one answer to all four `repos` commands and the panel in the success rows, whichever tool
// they call; "alpha" in their output shows that it was read.
const std::string k_list_text = R"({"repos":[{"repo_id":"alpha","root":"/src/alpha"}]})";

// `failure` does two jobs: whether it is set picks the branch of the test, and its text is
// compared whole with what the commands print.
struct AnswerCase {
  std::string name;
  FakeMcpReply reply;
  // The failure every command reports; none when the answer is a success.
  std::optional<std::string> failure;
  // What the status panel says of it, when that is not `failure`.
  std::optional<std::string> panel = std::nullopt;
};

std::vector<AnswerCase> answer_cases() {
  const std::string stream = "text/event-stream";
  // A complete response, but to a call nobody made: a client that took it for its own would see no
  // repository and print no "alpha".
  const std::string other_id =
      json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"content", json::array()}}}}.dump();
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  // The `is_error` rows expect the tool's text as it was sent, so the JSON string keeps its
  // quotes. In the stream rows `keep_open` leaves the connection up after the last event, so a
  // client has to finish at the response with its own id, not at the end of the stream.
  return {
      {.name = "500_empty",
       .reply = {.status = 500, .body = ""},
       .failure = "the runtime answered HTTP 500 with an empty body"},
      {.name = "500_text",
       .reply = {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"},
       .failure = "the runtime answered HTTP 500: Internal Server Error"},
      {.name = "500_rpc_error",
       .reply = {.status = 500,
                 .body = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal)"
                         R"( error","data":{"message":"handler crashed"}}})"},
       .failure = "handler crashed",
       .panel = "MCP error -32603: Internal error"},
      {.name = "200_empty", .reply = {.body = ""}, .failure = "the runtime sent an empty answer"},
      {.name = "200_null",
       .reply = {.body = "null"},
       .failure = "the runtime sent an empty answer"},
      {.name = "is_error_json_text",
       .reply = {.body = tool_result(R"({"reason":"repository is locked"})", true)},
       .failure = R"({"reason":"repository is locked"})"},
      {.name = "is_error_json_string",
       .reply = {.body = tool_result(R"("repository is locked")", true)},
       .failure = R"("repository is locked")"},
      {.name = "is_error_no_content",
       .reply = {.body = R"({"jsonrpc":"2.0","id":2,"result":{"isError":true}})"},
       .failure = "the tool reported a failure"},
      {.name = "stream_left_open",
       .reply = {.body = ": hello\n\ndata: " + tool_result(k_list_text) + "\n\n",
                 .content_type = stream,
                 .keep_open = true}},
      {.name = "stream_other_id_first",
       .reply = {.body = "event: message\ndata: " + note + "\n\ndata: " + other_id +
                         "\n\n: ping\n\ndata: " + tool_result(k_list_text) + "\n\n",
                 .content_type = stream,
                 .keep_open = true}},
  };
}

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

// The same fixture serves a plain TEST_F as well, where `GetParam()` has no value, so nothing in
// it may ask for the parameter.
class McpAnswersTest : public PrivateInstallTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
  // Each call is a new process and so a new client, which the fixed id in `tool_result` relies on.
  // The timeout turns a client that hangs on an open stream into a result with `timed_out` set.
  RunResult run(std::vector<std::string> args) {
    return run_lumetra({.args = std::move(args),
                        .env = install_env({{"LUMETRA_PORT", std::to_string(m_server.port())},
                                            {"LUMETRA_MCP_AUTO_UPDATE", "0"}}),
                        .timeout = 40s});
  }
  FakeMcpServer m_server;
};

TEST_P(McpAnswersTest, ReposCommandsAndTheStatusPanelReportTheAnswerAsItIs) {
  const AnswerCase& c = GetParam();
  m_server.set_tool_reply(c.reply);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"repos", "list"},
                                             {"repos", "remove", "alpha", "--yes"},
                                             {"repos", "reindex", "alpha"},
                                             {"repos", "restore", "alpha"}}) {
    const RunResult result = run(args);
    ASSERT_FALSE(result.timed_out) << args[1];
    if (c.failure) {
      EXPECT_EQ(result.exit_code, 1) << args[1] << ": " << result.out;
      EXPECT_EQ(result.out, "") << args[1];
      // Compared whole, so that an extra line fails too: `500_empty` must give just "lumetra-mcp:
      // the runtime answered HTTP 500 with an empty body" and a newline.
      EXPECT_EQ(result.err, "lumetra-mcp: " + *c.failure + "\n") << args[1];
    } else {
      EXPECT_EQ(result.exit_code, 0) << args[1] << ": " << result.err;
      EXPECT_THAT(result.out, HasSubstr("alpha")) << args[1];
    }
  }
  const RunResult status = run({"status"});
  ASSERT_FALSE(status.timed_out);
  // Unlike the `repos` commands, `status` succeeds even when the runtime's answer failed, as the
  // failure is part of its report.
  EXPECT_EQ(status.exit_code, 0) << status.err;
  if (c.failure) {
    EXPECT_THAT(status.out, HasSubstr("Could not reach indexer: "));
    // Falls back to `failure`, save in `500_rpc_error`: there the commands print the inner
    // "handler crashed" and the panel the outer code and message.
    EXPECT_THAT(status.out, HasSubstr(c.panel.value_or(*c.failure)));
  } else {
    EXPECT_THAT(status.out, Not(HasSubstr("Could not reach indexer")));
    EXPECT_THAT(status.out, HasSubstr("alpha"));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, McpAnswersTest, ::testing::ValuesIn(answer_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Every command that opened a session ends it: the runtime gets a DELETE naming it, after the
// command's tool calls.
TEST_F(McpAnswersTest, EveryCommandEndsTheSessionItOpened) {
  FakeRepoRegistry registry;
  registry.add("alpha", "/src/alpha");
  // Holds `registry` by reference, so no command may still be running when the test body ends;
  // `run` waits for each one.
  m_server.set_tool_handler([&registry](const std::string& tool, const json& arguments) {
    return registry.handle(tool, arguments);
  });
  const std::vector<std::vector<std::string>> commands{
      {"repos", "list"}, {"repos", "archive", "alpha"}, {"repos", "reindex", "nope"}, {"status"}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::size_t before = m_server.requests().size();
    const RunResult result = run(commands[i]);
    ASSERT_FALSE(result.timed_out) << commands[i].back();
    const std::vector<FakeMcpRequest> requests = m_server.requests();
    ASSERT_GT(requests.size(), before) << commands[i].back();
    const FakeMcpRequest& last = requests.back();
    EXPECT_EQ(last.verb, "DELETE") << commands[i].back();
    // The session numbers go on from command to command: the first must end session-1 and
    // `status`, the fourth, session-4. A command that opened a second session would shift the
    // numbers of those after it.
    EXPECT_EQ(last.header("mcp-session-id"), fmt::format("session-{}", i + 1))
        << commands[i].back();
    // Starts at `before` to leave out the earlier commands' requests, whose own DELETEs would
    // otherwise be counted again.
    const auto deletes =
        std::ranges::count_if(requests.begin() + static_cast<long>(before), requests.end(),
                              [](const auto& r) { return r.verb == "DELETE"; });
    EXPECT_EQ(deletes, 1) << commands[i].back();
  }
}

} // namespace
} // namespace lumetra::test
