// The pure rules of reading an MCP answer: event-stream framing, the choice of the response,
// the session header and the unwrapping of a tool call's answer.
#include "service/mcp_answer.hpp"
#include "service/mcp_client.hpp"

#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::service::mcp_answer {
namespace {

using nlohmann::json;
using test::failed_with;
using test::has_value;
using ::testing::HasSubstr;

// Each row compares the whole list of events, so a dropped or extra event fails as surely as wrong
// text. An event closes at a blank line, and LF, CRLF and a lone CR each count as a line end.
TEST(McpEventStreamTest, SplitsEventsByEveryLineEndAndJoinsDataLines) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Event> events;
  };
  // One space after the colon belongs to the framing and is dropped, further ones are data: "data:
  // a", "data:b" and "data:  c" join to "a\nb\n c". An event without any data line vanishes, while
  // one with an empty data line stays as "". The last event counts even when the body ends before
  // its blank line.
  const Case cases[] = {
      {"one event", "event: message\ndata: {\"a\":1}\n\n", {{"message", "{\"a\":1}"}}},
      {"CRLF and CR line ends",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {{"", "a"}, {"", "b"}, {"", "c"}}},
      {"data lines joined", "data: a\ndata:b\ndata:  c\n\n", {{"", "a\nb\n c"}}},
      {"comments and ids skipped", ": ping\nid: 7\nretry: 10\ndata: x\n\n", {{"", "x"}}},
      {"event without data dropped", "event: ping\n\ndata: y\n\n", {{"", "y"}}},
      {"empty data kept", "id: 1\ndata: \n\n", {{"", ""}}},
      {"cut off at the end", "data: tail", {{"", "tail"}}},
      {"field without colon", "data\n\n", {{"", ""}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    // A failed EXPECT lets the loop run on, so the row's name is needed to tell which case broke.
    EXPECT_EQ(parse_event_stream(c.body), c.events) << c.name;
  }
}

// The media type is compared without regard to case and up to any parameters, but as a whole:
// "text/event-streams" begins with the right name and is still refused, which a bare prefix check
// would let through.
TEST(McpEventStreamTest, RecognisesTheContentType) {
  EXPECT_TRUE(is_event_stream("text/event-stream"));
  EXPECT_TRUE(is_event_stream("Text/Event-Stream; charset=utf-8"));
  EXPECT_FALSE(is_event_stream("application/json"));
  EXPECT_FALSE(is_event_stream(""));
  EXPECT_FALSE(is_event_stream("text/event-streams"));
}

TEST(McpReadBodyTest, TakesTheResponseWithTheRequestIdFromAnEventStream) {
  // The response is chosen by id and not by position. The stream holds an empty event, a
  // notification without an id, a request from the server (id 9, with a method and no result) and
  // two responses. Asked for 3, the reader must pass over the response to 2; asked for 2, it must
  // not run on to the last one.
  const std::string body =
      "data: \n\n" // priming
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"sampling\"}\n\n" // request
      "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"old\":1}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"ok\":1}}\n\n";
  EXPECT_THAT(read_body(body, true, 3),
              has_value(json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"ok":1}})")));
  EXPECT_THAT(read_body(body, true, 2),
              has_value(json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"old":1}})")));
  // Events came but none answers request 4, so the call fails and names the id it waited for.
  EXPECT_THAT(read_body(body, true, 4), failed_with("MCP server sent no response to request 4"));
  // Without a request id there is no response to look for, so an empty stream is a null value and
  // not a failure.
  EXPECT_THAT(read_body("", true, std::nullopt), has_value(json(nullptr)));
  // The message quotes the data of the event, without the "data: " in front of it.
  EXPECT_THAT(read_body("data: {nope\n\n", true, 1),
              failed_with("Invalid JSON from MCP server: {nope"));
}

TEST(McpReadBodyTest, ReadsAPlainBodyAsJsonAndABlankOneAsNull) {
  // With false the body is read as plain JSON. White space alone would be a parse error, so it is
  // turned into null first; answer_value later decides whether null is acceptable.
  EXPECT_THAT(read_body(" \r\n\t", false, 1), has_value(json(nullptr)));
  EXPECT_THAT(read_body(R"({"id":1})", false, 1), has_value(json{{"id", 1}}));
  // A plain JSON body is taken whatever its id.
  EXPECT_THAT(read_body(R"({"id":5})", false, 1), has_value(json{{"id", 5}}));
}

TEST(McpReadBodyTest, QuotesAtMost200BytesOfABadBodyWithoutSplittingACharacter) {
  const std::string ascii(300, 'x');
  // 300 bytes of 'x' are no JSON, and the message keeps the first 200 of them.
  EXPECT_THAT(read_body(ascii, false, 1),
              failed_with("Invalid JSON from MCP server: " + std::string(200, 'x')));
  // "é" is two bytes; with 199 bytes before it, byte 200 is its first half.
  const std::string split = std::string(199, 'y') + "\xc3\xa9" + "zz";
  // The body is 199 + 2 + 2 = 203 bytes. A cut at 200 would keep the lone byte c3, so it moves
  // back to 199 and the whole character is left out.
  EXPECT_THAT(read_body(split, false, 1),
              failed_with("Invalid JSON from MCP server: " + std::string(199, 'y')));
  // Here the two-byte character ends exactly at the limit of 4, so nothing is cut. Moving back
  // whenever the last byte is not ASCII would wrongly lose it.
  EXPECT_EQ(quote_start("ab\xc3\xa9", 4), "ab\xc3\xa9");
}

TEST(McpReadBodyTest, ShowsControlCharactersAndBadBytesOfAQuotedBodyAsEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ünïcode", "plain ünïcode"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"del\x7f c1\xc2\x9b", "del\\u{7f} c1\\u{9b}"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printable(text), shown) << shown;
  }
  // The same escaping applies to the body quoted in a failure, so terminal control sequences sent
  // by a server do not reach the screen as such.
  EXPECT_THAT(read_body("<\x1b]0;title\x07>", false, 1),
              failed_with("Invalid JSON from MCP server: <\\u{1b}]0;title\\u{7}>"));
  // The message is handed over with a real line break, and display() shows it as \n to keep the
  // text on one line.
  const McpCallError tool{McpCallError::Tool{1, "two\nlines", std::nullopt}};
  EXPECT_EQ(tool.display(), "MCP error 1: two\\nlines");
}

// One unusable character rejects the whole id; it is not stripped, since a shortened id would name
// a different session. Space through '~' and the tab pass, DEL and bytes above 7f do not. An empty
// header stays an empty string, distinct from a missing header, which gives nullopt.
TEST(McpSessionHeaderTest, KeepsOnlyVisibleAsciiAndTabs) {
  EXPECT_EQ(usable_session_id(std::string_view("abc-123")), "abc-123");
  EXPECT_EQ(usable_session_id(std::string_view("a\tb ~")), "a\tb ~");
  EXPECT_EQ(usable_session_id(std::string_view("")), "");
  EXPECT_EQ(usable_session_id(std::string_view("caf\xc3\xa9")), std::nullopt);
  EXPECT_EQ(usable_session_id(std::string_view("a\x7f")), std::nullopt);
  EXPECT_EQ(usable_session_id(std::nullopt), std::nullopt);
}

// The Tool failure that an unwrap gives, or a test failure.
McpCallError::Tool tool_error_of(const json& answer) {
  const Result<json> result = unwrap_tool_answer(answer);
  EXPECT_FALSE(result.has_value());
  // EXPECT_FALSE records a failure but does not stop the function, so this return keeps error()
  // from being called on a success.
  if (result) {
    return {};
  }
  const auto* cause = result.error().find<McpCallError>();
  EXPECT_NE(cause, nullptr) << result.error().display();
  // Both conditions guard the std::get at the end, which throws when the variant holds another
  // kind of failure.
  if (cause == nullptr || !std::holds_alternative<McpCallError::Tool>(cause->value)) {
    return {};
  }
  // Equal texts show that unwrapping put no context of its own around the cause.
  EXPECT_EQ(result.error().display(), cause->display());
  return std::get<McpCallError::Tool>(cause->value);
}

TEST(McpUnwrapTest, MapsAJsonRpcErrorObjectToAToolError) {
  struct Case {
    const char* error;
    McpCallError::Tool expected;
  };
  // A code is kept only if it is an integer that fits in int64_t: 2.5, "7" and
  // 18446744073709551615 (2^64 - 1) become 0, while the smallest int64_t value survives. A message
  // that is missing or not a string becomes "unknown error". The detail comes from data.message
  // and only when that is a string, so data given as plain text leaves it empty.
  const Case cases[] = {
      {R"({"code":-32602,"message":"bad args","data":{"message":"repo_id is required"}})",
       {-32602, "bad args", "repo_id is required"}},
      {R"({"code":2.5,"message":"m"})", {0, "m", std::nullopt}},
      {R"({"code":"7","message":"m"})", {0, "m", std::nullopt}},
      {R"({"code":18446744073709551615,"message":"m"})", {0, "m", std::nullopt}},
      {R"({"code":-9223372036854775808})", {INT64_MIN, "unknown error", std::nullopt}},
      {R"({"code":1,"message":5,"data":{"message":3}})", {1, "unknown error", std::nullopt}},
      {R"({"code":1,"data":"plain"})", {1, "unknown error", std::nullopt}},
      {R"(null)", {0, "unknown error", std::nullopt}},
  };
  for (const Case& c : cases) {
    // Each answer also carries a result, which shows that the error key wins. Its presence is
    // enough: even a null error makes the call fail.
    const json answer = {{"id", 2}, {"error", json::parse(c.error)}, {"result", {{"x", 1}}}};
    EXPECT_EQ(tool_error_of(answer), c.expected) << c.error;
  }
  const McpCallError shown{McpCallError::Tool{-32602, "bad args", "why"}};
  // display() leaves the detail out; only debug() shows it.
  EXPECT_EQ(shown.display(), "MCP error -32602: bad args");
  EXPECT_EQ(shown.debug(), R"(Tool { code: -32602, message: "bad args", detail: "why" })");
}

TEST(McpUnwrapTest, ReturnsTheContentTextAsJsonElseTheResultElseAnEmptyObject) {
  struct Case {
    const char* answer;
    const char* value;
  };
  // The choice goes in steps. Text content is parsed as JSON and returned; without text content
  // the result itself is returned, even when it is null; without a result the value is {}. Answers
  // that are not objects, such as null or [1], take the last step too. An isError of false changes
  // nothing.
  const Case cases[] = {
      {R"({"result":{"content":[{"type":"text","text":"{\"repos\":[]}"}]}})", R"({"repos":[]})"},
      {R"({"result":{"content":[{"type":"text","text":"[1,2]"}],"isError":false}})", "[1,2]"},
      {R"({"result":{"content":[{"type":"image","data":"AA=="}]}})",
       R"({"content":[{"type":"image","data":"AA=="}]})"},
      {R"({"result":{"tools":[]}})", R"({"tools":[]})"},
      {R"({"result":null})", "null"},
      {R"({"id":1})", "{}"},
      {"null", "{}"},
      {"[1]", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(unwrap_tool_answer(json::parse(c.answer)), has_value(json::parse(c.value)))
        << c.answer;
  }
}

TEST(McpUnwrapTest, RefusesContentTextThatIsNotJson) {
  const json plain = json::parse(R"({"result":{"content":[{"type":"text","text":"all good"}]}})");
  // Only the fixed start of the message is checked; what follows the colon is left open.
  EXPECT_THAT(unwrap_tool_answer(plain),
              failed_with(HasSubstr("MCP tool result content was not valid JSON: ")));
  // This failure must not carry an McpCallError: the tool did not report an error, its answer
  // could not be read. Callers that look for the type depend on the difference.
  EXPECT_EQ(unwrap_tool_answer(plain).error().find<McpCallError>(), nullptr);
}

// A result flagged as an error is the tool's failure whatever its content holds; its text,
// JSON or not, is the reason.
TEST(McpUnwrapTest, AResultFlaggedAsAnErrorIsAToolFailure) {
  // The text is copied as it came into both message and detail, with no parsing: "\"locked\""
  // keeps its quotes and "[1,2]" stays a string. Without text content there is a fixed message and
  // no detail. The code is 0 because a flagged result has none.
  const std::pair<const char*, McpCallError::Tool> cases[] = {
      {R"({"content":[{"type":"text","text":"repository is locked"}],"isError":true})",
       {0, "repository is locked", "repository is locked"}},
      {R"({"content":[{"type":"text","text":"{\"reason\":\"locked\"}"}],"isError":true})",
       {0, R"({"reason":"locked"})", R"({"reason":"locked"})"}},
      {R"({"content":[{"type":"text","text":"\"locked\""}],"isError":true})",
       {0, R"("locked")", R"("locked")"}},
      {R"({"content":[{"type":"text","text":"[1,2]"}],"isError":true})", {0, "[1,2]", "[1,2]"}},
      {R"({"isError":true})", {0, "the tool reported a failure", std::nullopt}},
      {R"({"content":[],"isError":true})", {0, "the tool reported a failure", std::nullopt}},
      {R"({"content":[{"type":"image","data":"AA=="}],"isError":true})",
       {0, "the tool reported a failure", std::nullopt}},
  };
  for (const auto& [result, expected] : cases) {
    EXPECT_EQ(tool_error_of(json{{"result", json::parse(result)}}), expected) << result;
  }
}

// An answer to a request is judged by its status and body together; a notification's answer
// is whatever came.
TEST(McpAnswerValueTest, FailsOnAnErrorStatusWithoutAJsonRpcErrorAndOnAnEmptyAnswer) {
  const json rpc_error = json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-1}})");
  const json result = json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<json> value; // none: the failure below
    std::string failure = "";
  };
  // An error status wins over the body, so a well-formed result under 502 still fails, and text
  // that is not JSON is reported with its status instead of as invalid JSON. The exception is a
  // JSON-RPC error, which is passed on as a value so that unwrap_tool_answer can make a Tool
  // failure of it. A JSON null and a blank body both read as null, so both count as an empty
  // answer.
  const Case cases[] = {
      {"500 empty", 500, "", std::nullopt, "the runtime answered HTTP 500 with an empty body"},
      {"500 blank", 500, " \n", std::nullopt, "the runtime answered HTTP 500 with an empty body"},
      {"500 text", 500, "Internal\nError", std::nullopt,
       "the runtime answered HTTP 500: Internal\\nError"},
      {"502 result", 502, result.dump(), std::nullopt,
       "the runtime answered HTTP 502: " + result.dump()},
      {"400 long", 400, std::string(300, 'x'), std::nullopt,
       "the runtime answered HTTP 400: " + std::string(200, 'x')},
      {"500 rpc error", 500, rpc_error.dump(), rpc_error},
      {"200 empty", 200, "", std::nullopt, "the runtime sent an empty answer"},
      {"202 empty", 202, "", std::nullopt, "the runtime sent an empty answer"},
      {"200 null", 200, "null", std::nullopt, "the runtime sent an empty answer"},
      {"200 result", 200, result.dump(), result},
  };
  for (const Case& c : cases) {
    // The outcome of read_body goes in even when it is a failure, and the raw body beside it,
    // because the message for an error status quotes the body.
    const Result<json> value =
        answer_value(c.status, read_body(c.body, false, 2), c.body, /*request=*/true);
    if (c.value) {
      EXPECT_THAT(value, has_value(*c.value)) << c.name;
    } else {
      EXPECT_THAT(value, failed_with(c.failure)) << c.name;
      // The type matters as well as the text: InvalidAnswer sets these failures apart from those
      // the tool reports.
      EXPECT_NE(value.error().find<InvalidAnswer>(), nullptr) << c.name;
    }
  }
  // With request false nothing is owed in return, so an empty body is a plain null, under 202 and
  // under 500 alike.
  EXPECT_THAT(answer_value(202, read_body("", false, std::nullopt), "", false),
              has_value(json(nullptr)));
  EXPECT_THAT(answer_value(500, read_body("", false, std::nullopt), "", false),
              has_value(json(nullptr)));
}

// Read as it arrives, in pieces of any size, a body gives what the whole body gives, and an
// event stream is done as soon as the response to the request is complete.
TEST(McpBodyReaderTest, ReadsPiecesAsTheWholeAndStopsAtTheResponse) {
  const std::string response = R"({"jsonrpc":"2.0","id":3,"result":{"ok":1}})";
  // The response to 7 comes first and must not end the reading, since the reader waits for 3.
  const std::string stream =
      ": hi\r\n\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\r\n\r\n"
      "event: message\r\ndata: " +
      response + "\r\n\r\n";
  // Every piece size from one byte to the whole stream is tried, so the cuts fall inside field
  // names, inside the JSON and between a CR and its LF.
  for (std::size_t size = 1; size <= stream.size(); ++size) {
    BodyReader reader(true, 3);
    std::size_t done_at = 0;
    for (std::size_t pos = 0; pos < stream.size() && done_at == 0; pos += size) {
      const Result<bool> done = reader.take(std::string_view(stream).substr(pos, size));
      ASSERT_TRUE(done.has_value()) << size;
      // Zero means "not done" and keeps the loop going. With the last piece pos + size can lie
      // past the end of the stream, so only a lower bound is checked afterwards.
      done_at = *done ? pos + size : 0;
    }
    // Done once the blank line after the response has come, with nothing after it needed.
    EXPECT_GE(done_at, stream.size() - 1) << size;
    EXPECT_THAT(reader.value(), has_value(json::parse(response))) << size;
    // start() gives back the first bytes as received, framing included. This stream is shorter
    // than 200 bytes, so all of it is expected.
    EXPECT_EQ(reader.start(), stream.substr(0, 200)) << size;
  }
  // An open stream that has not yet given the response is not done.
  BodyReader open(true, 3);
  // The response is there but its blank line is not, and more data lines could still follow, so
  // the reader does not report it as done.
  EXPECT_THAT(open.take(": ping\n\n: ping\n\ndata: {\"id\":3,\"result\":1}"), has_value(false));
  // Asking for the value treats the input as ended, and the unclosed last event then counts, as it
  // does for a whole body that is cut off.
  EXPECT_THAT(open.value(), has_value(json::parse(R"({"id":3,"result":1})")));
  BodyReader plain(false, 3);
  EXPECT_THAT(plain.take(response.substr(0, 9)), has_value(false));
  // The JSON is complete after this piece, yet the answer is still false: a plain body has no mark
  // for its end, so the caller reads until the transfer is over.
  EXPECT_THAT(plain.take(response.substr(9)), has_value(false));
  EXPECT_THAT(plain.value(), has_value(json::parse(response)));
}

} // namespace
} // namespace lumetra::service::mcp_answer
