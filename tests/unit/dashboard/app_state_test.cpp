/*
 * Checks how the dashboard keeps a runtime's answers for a while and how it turns failures into
 * HTTP answers. A failed call travels as an Error that carries its cause, and mcp_error_response
 * picks the status and wording from that cause, while tool_error_response does the same for a tool
 * result that itself holds an error. The last tests make real calls with call_mcp and feed the
 * resulting errors to the same mapping, so the cause has to survive the whole way. Times are
 * passed into the cache as arguments, so no test waits for it to age.
 */
#include "dashboard/app_state.hpp"

#include "support/fake_mcp_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;
using service::McpCallError;
using namespace std::chrono_literals;

// Age is counted in whole seconds: 29.9 s counts as 29 and is still fresh, 30.0 s is not. An entry
// past that age stays available through stale, so a caller has something to show when a new call
// fails.
TEST(CacheEntry, FreshForWholeSecondsUpTo29AndStaleUntilReplaced) {
  CacheEntry cache;
  const auto t0 = CacheEntry::Clock::now();
  EXPECT_FALSE(cache.fresh(t0));
  EXPECT_FALSE(cache.stale());
  cache.set(json{{"a", 1}}, t0);
  EXPECT_EQ(cache.fresh(t0 + 29900ms), (json{{"a", 1}}));
  EXPECT_FALSE(cache.fresh(t0 + 30000ms));
  EXPECT_EQ(cache.stale(), (json{{"a", 1}}));
  // A fallback value replaces the old one but is not fresh at any time asked here, not even at t0,
  // when the earlier value was. It can only be had through stale.
  cache.set_fallback_only(json{{"b", 2}});
  EXPECT_FALSE(cache.fresh(t0));
  EXPECT_EQ(cache.stale(), (json{{"b", 2}}));
  // Invalidating drops the stale value too, so nothing old can be shown afterwards.
  cache.invalidate();
  EXPECT_FALSE(cache.stale());
}

// The added context puts another layer over the tool's failure, so the mapping has to look for the
// cause within the error and not just at its outermost text.
Error tool_failure(std::string message, std::optional<std::string> detail = std::nullopt) {
  return McpCallError{McpCallError::Tool{-32000, std::move(message), std::move(detail)}}
      .to_error()
      .context("outer");
}

// Tool failures are told apart by their message text, and the match minds case: "Unknown repo_id"
// gives 404, while "unknown repo_id x" falls through to 500. A detail, where there is one,
// replaces the whole composed message, as "why" does. An error with no known cause counts as
// unreachable, and only its outermost context is quoted, not "inner".
TEST(McpErrorResponse, MapsEveryFailureKind) {
  struct Case {
    Error error;
    int status;
    json body;
  };
  const Case cases[] = {
      {McpCallError{McpCallError::Timeout{"timed out"}}.to_error(),
       504,
       {{"error", "timed_out"},
        {"message", "Lumetra is still working and did not answer in time, so it could not "
                    "check its health yet. Refresh in a moment to see the result."}}},
      {tool_failure("Unknown repo_id: x"),
       404,
       {{"error", "repo_not_found"},
        {"message", "Lumetra could not check its health: Unknown repo_id: x"}}},
      {tool_failure("Unknown repo_id"),
       404,
       {{"error", "repo_not_found"},
        {"message", "Lumetra could not check its health: Unknown repo_id"}}},
      {tool_failure("repo x is not registered", "why"),
       404,
       {{"error", "repo_not_found"}, {"message", "why"}}},
      {tool_failure("repo x is being removed"),
       409,
       {{"error", "repo_removing"},
        {"message", "Lumetra could not check its health: repo x is being removed"}}},
      {tool_failure("unknown repo_id x"),
       500,
       {{"error", "tool_failed"},
        {"message", "Lumetra could not check its health: unknown repo_id x"}}},
      {McpCallError{McpCallError::Unreachable{"connection refused"}}.to_error(),
       503,
       {{"error", "lumetra_unreachable"},
        {"message", "Lumetra is not running, so it could not check its health. Start it from "
                    "Overview and try again. (connection refused)"}}},
      {Error("inner").context("MCP initialize failed"),
       503,
       {{"error", "lumetra_unreachable"},
        {"message", "Lumetra is not running, so it could not check its health. Start it from "
                    "Overview and try again. (MCP initialize failed)"}}},
      // A runtime that answers, but not with JSON, is not a runtime that is down.
      {Error("Invalid JSON from MCP server: <html>").attach(service::InvalidAnswer{}),
       502,
       {{"error", "invalid_response"},
        {"message", "Lumetra sent an answer that could not be read, so it could not check its "
                    "health. (Invalid JSON from MCP server: <html>)"}}},
  };
  for (const Case& c : cases) {
    const Answer answer = mcp_error_response(c.error, "check its health");
    EXPECT_EQ(answer.status, c.status) << c.error.display();
    EXPECT_EQ(answer.content_type, "application/json");
    // Parsed JSON is compared, so the order of members in the body does not matter here.
    EXPECT_EQ(json::parse(answer.body), c.body) << c.error.display();
  }
}

// A result is an error only if it is an object with an "error" member; other values give no
// answer, and the caller can use them as they are. A message that is missing or not a string is
// replaced by the error's text. An error that is itself an object is written out as JSON text, so
// {"code":7} appears as a quoted string in both members.
TEST(ToolErrorResponse, ClassifiesTheCodeAndKeepsItsText) {
  EXPECT_FALSE(tool_error_response(json{{"ok", true}}));
  EXPECT_FALSE(tool_error_response(json::array({1})));
  struct Case {
    json value;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{{"error", "Unknown repo_id: x"}, {"message", "gone"}},
       404,
       R"({"error":"Unknown repo_id: x","message":"gone"})"},
      {{{"error", "repo is being removed"}},
       409,
       R"({"error":"repo is being removed","message":"repo is being removed"})"},
      {{{"error", {{"code", 7}}}, {"message", 3}},
       500,
       R"({"error":"{\"code\":7}","message":"{\"code\":7}"})"},
  };
  for (const Case& c : cases) {
    const auto answer = tool_error_response(c.value);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

// The fixed order makes equal values give equal bytes, which lets other tests compare bodies as
// plain text. Nested objects are sorted as well, while arrays keep their order.
TEST(JsonAnswer, WritesCompactWithMembersInByteOrder) {
  EXPECT_EQ(json_answer(json::parse(R"({"b": 1, "a": {"d": 2, "c": [3]}})")).body,
            R"({"a":{"c":[3],"d":2},"b":1})");
}

TEST(CallMcp, AnUnreachableRuntimeFailsWithTheClientsCause) {
  // Port 1 on the loopback address refuses connections.
  const AppState state = AppState::make("/nonexistent", 1, 8686, 1, 2000ms);
  const auto result =
      call_mcp(state, Request{}, "lumetra_indexer_control", json{{"action", "health"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(mcp_error_response(result.error(), "x").status, 503);
}

// Both rows end in a clear difference at the server: either it saw a request or it saw none.
// Checking only the result would miss a call that was sent and then failed.
TEST(CallMcp, OnlyARuntimeOfAServiceOrOfANamedPortIsAsked) {
  // A server that answers as the runtime does holds the port a new start would take; no
  // service of the install runs. It is asked only where the dashboard was given its port.
  test::FakeMcpServer runtime;
  test::TempDir temp("call-mcp");
  test::ScopedEnv env;
  // Makes the server's port the one a start would choose, so the first row would reach it if that
  // port were used as a guess.
  env.set("LUMETRA_PORT", std::to_string(runtime.port()));
  struct Row {
    const char* name;
    std::optional<std::uint16_t> named;
    bool asked;
  };
  for (const Row& row : {Row{"the port a start would take", std::nullopt, false},
                         Row{"a named port", runtime.port(), true}}) {
    SCOPED_TRACE(row.name);
    // The install folder is not created, so no service can be found in it.
    const AppState state = AppState::make(temp.path() / "install", 1, 8686, row.named, 2000ms);
    const auto result =
        call_mcp(state, Request{}, "lumetra_indexer_control", json{{"action", "health"}});
    EXPECT_EQ(result.has_value(), row.asked);
    EXPECT_EQ(runtime.requests().empty(), !row.asked);
    if (!row.asked) {
      ASSERT_FALSE(result);
      const auto* cause = result.error().find<McpCallError>();
      ASSERT_NE(cause, nullptr);
      // The cause separates this from a refused connection, which maps to the same 503: here no
      // connection was tried at all.
      EXPECT_EQ(cause->value, (McpCallError{McpCallError::Unreachable{"no service runs"}}.value));
      EXPECT_EQ(mcp_error_response(result.error(), "x").status, 503);
    }
  }
}

} // namespace
} // namespace lumetra::dashboard
