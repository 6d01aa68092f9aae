#pragma once
// The pure steps of reading an MCP server's HTTP answer, kept apart from the exchange so that
// each rule can be checked on its own: the server-sent-events framing, the choice of the
// JSON-RPC response among the events, the session id header, and the unwrapping of a tool
// call's answer into a value or a typed error.

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumetra::service::mcp_answer {

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a character
// boundary.
[[nodiscard]] std::string quote_start(std::string_view text, std::size_t max_bytes = 200);

// One event of a text/event-stream body.
struct Event {
  std::string name; // the "event:" field; empty when the event has none
  std::string data; // the "data:" lines joined with "\n"
  bool operator==(const Event&) const = default;
};

// The events of an event-stream body, in order. Lines end with CRLF, LF or CR; a blank line
// ends an event; lines starting with ":" are comments; one blank after the field's colon is
// dropped. Events without a data line are left out, as browsers do; an event cut off at the
// end of the body still counts.
[[nodiscard]] std::vector<Event> parse_event_stream(std::string_view body);

// The same rules for a stream read as it arrives: each piece gives the events it completed.
class EventStreamParser {
public:
  [[nodiscard]] std::vector<Event> feed(std::string_view bytes);
  // The end of the stream: the events its last bytes complete, one cut off included.
  [[nodiscard]] std::vector<Event> end();

private:
  void take_line(std::string_view line, std::vector<Event>& events);
  std::string m_pending; // bytes of a line not yet ended
  Event m_event;
  bool m_has_data = false;
};

// True when a Content-Type value names an event stream.
[[nodiscard]] bool is_event_stream(std::string_view content_type);

// An answer's body read as it arrives, so that an event stream can be left as soon as it has
// given the response to the request (a server may keep it open after that).
class BodyReader {
public:
  // `id`: the request's id; none for a notification.
  BodyReader(bool event_stream, std::optional<std::uint64_t> id)
      : m_event_stream(event_stream), m_id(id) {}
  // Takes the next piece of the body: true once the answer is known, so that the rest need
  // not be read. Fails on an event that is not JSON.
  [[nodiscard]] Result<bool> take(std::string_view piece);
  // The body's JSON value once it has ended or `take` said true: for an event stream, the
  // JSON-RPC response (an object with "result" or "error") whose "id" is the request's, other
  // events skipped; without an id (a notification) the first response of any id, or null when
  // there is none. Otherwise the body itself: null when it is blank. Errors: "Invalid JSON from
  // MCP server: {}" (at most 200 bytes of the text quoted, made printable) and "MCP server
  // sent no response to request {}".
  [[nodiscard]] Result<nlohmann::json> value();
  // The beginning of the body as it arrived, at most 200 bytes and cut at a character.
  [[nodiscard]] std::string start() const { return quote_start(m_start); }

private:
  [[nodiscard]] Result<bool> take_events(const std::vector<Event>& events);

  bool m_event_stream;
  std::optional<std::uint64_t> m_id;
  EventStreamParser m_parser;
  std::string m_body;  // a plain body
  std::string m_start; // the first bytes, for messages
  std::optional<nlohmann::json> m_response;
};

// The body's value as BodyReader gives it, for a body that is whole.
[[nodiscard]] Result<nlohmann::json> read_body(std::string_view body, bool event_stream,
                                               std::optional<std::uint64_t> id);

// The answer to a request (`request`: it had an id) from its HTTP status, the body's value and
// the body's start. A notification's answer is its value, whatever it is. For a request:
//   - a status outside 200 to 299 whose body holds no JSON-RPC error: "the runtime answered
//     HTTP {} with an empty body" or "the runtime answered HTTP {}: {}" (the body's start);
//   - an empty or null body: "the runtime sent an empty answer";
//   - else the value (a JSON-RPC error with any status included).
// Each of these failures carries InvalidAnswer.
[[nodiscard]] Result<nlohmann::json> answer_value(int status, Result<nlohmann::json> body_value,
                                                  std::string_view body_start, bool request);

// The session id to keep from an answer's `Mcp-Session-Id` header value: the value when it
// holds only visible ASCII and tabs, else none.
[[nodiscard]] std::optional<std::string> usable_session_id(std::optional<std::string_view> value);

// `text` safe to show in a message: control characters as "\n", "\t", "\r" or "\u{1b}",
// bytes that are not UTF-8 as "\xff"; everything else unchanged.
[[nodiscard]] std::string printable(std::string_view text);

// The value of a tool call's answer, or its failure:
//   - an "error" member: McpCallError::Tool with its code, message and data.message;
//   - a result that says "isError": true: McpCallError::Tool with code 0 and the text of its
//     first content item (JSON or not) as message and detail, or "the tool reported a
//     failure" when it has no text;
//   - a text in the first content item: that text as JSON; a text that is not JSON is
//     "MCP tool result content was not valid JSON" with the parser's message as cause;
//   - else the "result" member, or an empty object.
[[nodiscard]] Result<nlohmann::json> unwrap_tool_answer(const nlohmann::json& answer);

} // namespace lumetra::service::mcp_answer
