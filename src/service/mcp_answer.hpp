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

// True when a Content-Type value names an event stream.
[[nodiscard]] bool is_event_stream(std::string_view content_type);

// The JSON value of an answer body: for an event stream, the JSON-RPC response (an object
// with "result" or "error") whose "id" is `id`, other events skipped; without an id (a
// notification) the first response of any id, or null when there is none. Otherwise the
// body itself: null when it is blank. Errors: "Invalid JSON from MCP server: {}" (at most 200
// bytes of the text quoted, made printable) and "MCP server sent no response to request {}".
[[nodiscard]] Result<nlohmann::json> read_body(std::string_view body, bool event_stream,
                                               std::optional<std::uint64_t> id);

// The session id to keep from an answer's `Mcp-Session-Id` header value: the value when it
// holds only visible ASCII and tabs, else none.
[[nodiscard]] std::optional<std::string> usable_session_id(std::optional<std::string_view> value);

// `text` safe to show in a message: control characters as "\n", "\t", "\r" or "\u{1b}",
// bytes that are not UTF-8 as "\xff"; everything else unchanged.
[[nodiscard]] std::string printable(std::string_view text);

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a character
// boundary.
[[nodiscard]] std::string quote_start(std::string_view text, std::size_t max_bytes = 200);

// The value of a tool call's answer, or its failure:
//   - an "error" member: McpCallError::Tool with its code, message and data.message;
//   - a text in the first content item: that text as JSON; a text that is not JSON is
//     McpCallError::Tool with the text as message when the result says "isError": true,
//     else "MCP tool result content was not valid JSON" with the parser's message as cause;
//   - else the "result" member, or an empty object.
[[nodiscard]] Result<nlohmann::json> unwrap_tool_answer(const nlohmann::json& answer);

} // namespace lumetra::service::mcp_answer
