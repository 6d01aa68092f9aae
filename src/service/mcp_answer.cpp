/*
 * Turns the raw body of an MCP server's HTTP answer into one JSON value or an error. Bytes arrive
 * piece by piece: a plain body is collected and parsed at the end, while an event stream goes
 * through a line parser whose finished events are searched for the response to the request. The
 * value is then judged together with the HTTP status, and a tool call's answer is unwrapped from
 * its JSON-RPC envelope. Pieces must be fed in order and the value asked for last, since that is
 * when the parser's leftover bytes are flushed.
 */
#include "service/mcp_answer.hpp"

#include "common/json_document.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "service/mcp_client.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <utility>

namespace lumetra::service::mcp_answer {
namespace {

using nlohmann::json;
namespace json_rule = lumetra::json;

// How much of a bad answer a message quotes.
constexpr std::size_t k_quoted_bytes = 200;

// `line` without its field name and colon, and one blank after the colon dropped.
std::pair<std::string_view, std::string_view> split_field(std::string_view line) {
  // Without a colon the whole line is the field and the value is empty. "data:  x" with two blanks
  // gives " x".
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (value.starts_with(' ')) {
    value.remove_prefix(1);
  }
  return {field, value};
}

[[nodiscard]] bool is_response(const json& value) {
  return value.is_object() && (value.contains("result") || value.contains("error"));
}

// The JSON library stores a parsed non-negative integer as unsigned, so an id sent back as the
// string "7" or as 7.0 does not match 7.
[[nodiscard]] bool has_id(const json& value, std::uint64_t id) {
  const auto found = value.find("id");
  return found != value.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

// Both kinds of failure carry InvalidAnswer, so a caller can tell them by type. The text is cut
// before it is made printable, so escapes can make the shown quote longer than the limit.
[[nodiscard]] Result<json> parse_json(std::string_view text) {
  auto value = json_rule::parse_document(text);
  if (!value) {
    // The quoted start of a deep document does not say what is wrong with it; of a syntax
    // fault it does.
    std::string message =
        fmt::format("Invalid JSON from MCP server: {}", printable(quote_start(text)));
    Error error = value.error().find<json_rule::TooDeep>() != nullptr
                      ? std::move(value).error().context(std::move(message))
                      : Error(std::move(message));
    return fail(std::move(error).attach(InvalidAnswer{}));
  }
  return std::move(*value);
}

// A JSON-RPC error object as the typed tool failure.
[[nodiscard]] McpCallError::Tool tool_failure(const json& error) {
  // These defaults stay for whatever the error lacks or gives in another type.
  McpCallError::Tool tool{.code = 0, .message = "unknown error", .detail = std::nullopt};
  if (!error.is_object()) {
    return tool;
  }
  if (const auto code = error.find("code"); code != error.end()) {
    if (code->is_number_integer()) {
      // A negative code such as -32601 is stored as signed and taken as it is. A non-negative one
      // is stored as unsigned and must fit the signed field: 5 is kept, while 2^63 leaves the code
      // at 0.
      if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          tool.code = static_cast<std::int64_t>(value);
        }
      } else {
        tool.code = code->get<std::int64_t>();
      }
    }
  }
  if (const auto message = error.find("message"); message != error.end() && message->is_string()) {
    tool.message = message->get<std::string>();
  }
  const json::json_pointer detail_path("/data/message");
  // `contains` goes first because `at` throws when a step of the path is missing.
  if (error.contains(detail_path) && error.at(detail_path).is_string()) {
    tool.detail = error.at(detail_path).get<std::string>();
  }
  return tool;
}

// Only a boolean true counts: the string "true" or an answer without a result gives false.
[[nodiscard]] bool flagged_as_error(const json& answer) {
  const json::json_pointer path("/result/isError");
  return answer.contains(path) && answer.at(path).is_boolean() && answer.at(path).get<bool>();
}

} // namespace

// Applies one line, its line end already removed, to the event being built. A blank line hands the
// event over if it had data and resets the state either way, so a name without data does not leak
// into the next event. Fields other than "data" and "event" are ignored.
void EventStreamParser::take_line(std::string_view line, std::vector<Event>& events) {
  if (line.empty()) {
    if (m_has_data) {
      events.push_back(std::move(m_event));
    }
    m_event = Event{};
    m_has_data = false;
    return;
  }
  if (line.starts_with(':')) {
    return; // a comment
  }
  const auto [field, value] = split_field(line);
  if (field == "data") {
    // The flag decides, not whether the text is empty: "data:" followed by "data: x" must give
    // "\nx", with the empty first line kept.
    if (m_has_data) {
      m_event.data += '\n';
    }
    m_event.data += value;
    m_has_data = true;
  } else if (field == "event") {
    m_event.name = value;
  }
}

// Works on the bytes left from earlier pieces plus the new ones, so a line may be split anywhere
// between calls. The lines are views into `m_pending`, which is why the used bytes are erased only
// after the loop. With bare CR line ends, an event that closes a piece is held back until the next
// piece or `end`.
std::vector<Event> EventStreamParser::feed(std::string_view bytes) {
  std::vector<Event> events;
  m_pending.append(bytes);
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = m_pending.find_first_of("\r\n", pos);
    // A CR that ends the bytes so far may be the first half of a CRLF.
    if (end == std::string::npos || (m_pending[end] == '\r' && end + 1 == m_pending.size())) {
      break;
    }
    take_line(std::string_view(m_pending).substr(pos, end - pos), events);
    pos = end + 1;
    // Reading at `pos` stays in range, because a CR in last place has already left the loop. For
    // "a\r\nb" the CR is at 1, `pos` becomes 2 and then 3, so the LF is not taken for a blank
    // line.
    if (m_pending[end] == '\r' && m_pending[pos] == '\n') {
      ++pos;
    }
  }
  m_pending.erase(0, pos);
  return events;
}

std::vector<Event> EventStreamParser::end() {
  std::vector<Event> events;
  // This is the CR that `feed` held back; with no more bytes to come it is a line end by itself.
  // If it is all that is left, the line is blank and completes the event.
  if (m_pending.ends_with('\r')) {
    m_pending.pop_back();
    take_line(m_pending, events);
  } else if (!m_pending.empty()) {
    take_line(m_pending, events);
  }
  m_pending.clear();
  if (m_has_data) {
    events.push_back(std::move(m_event));
  }
  m_event = Event{};
  m_has_data = false;
  return events;
}

std::vector<Event> parse_event_stream(std::string_view body) {
  EventStreamParser parser;
  std::vector<Event> events = parser.feed(body);
  std::vector<Event> rest = parser.end();
  events.insert(events.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
  return events;
}

bool is_event_stream(std::string_view content_type) {
  // Parameters are cut off first, so "text/event-stream; charset=utf-8" matches too.
  const std::string_view type = strings::trim(content_type.substr(0, content_type.find(';')));
  return strings::iequals_ascii(type, "text/event-stream");
}

// Stops at the first matching response, so later events of the same batch are not even parsed.
// Event names play no part in the choice.
Result<bool> BodyReader::take_events(const std::vector<Event>& events) {
  for (const Event& event : events) {
    if (strings::trim(event.data).empty()) {
      continue; // a priming or keep-alive event
    }
    json value = LUMETRA_TRY(parse_json(event.data));
    // Server notifications and requests have neither "result" nor "error" and are passed over, as
    // are responses to other ids.
    if (is_response(value) && (!m_id || has_id(value, *m_id))) {
      m_response = std::move(value);
      return true;
    }
  }
  return false;
}

Result<bool> BodyReader::take(std::string_view piece) {
  // Four bytes beyond the quoted limit are kept, so that a character lying across byte 200 is
  // there in full and the cut can be made before it.
  if (m_start.size() < k_quoted_bytes + 4) {
    m_start.append(piece.substr(0, k_quoted_bytes + 4 - m_start.size()));
  }
  if (m_response) {
    return true;
  }
  if (!m_event_stream) {
    // A plain body is never known to be complete here, so the caller is told to read on to its
    // end.
    m_body.append(piece);
    return false;
  }
  return take_events(m_parser.feed(piece));
}

Result<json> BodyReader::value() {
  if (!m_event_stream) {
    if (strings::trim(m_body).empty()) {
      return json(nullptr);
    }
    return parse_json(m_body);
  }
  // The stream ended without a match so far: the response may still sit in an event that no blank
  // line closed.
  if (!m_response) {
    (void)LUMETRA_TRY(take_events(m_parser.end()));
  }
  if (m_response) {
    return *m_response;
  }
  if (!m_id) {
    return json(nullptr);
  }
  return fail(Error(fmt::format("MCP server sent no response to request {}", *m_id))
                  .attach(InvalidAnswer{}));
}

Result<json> read_body(std::string_view body, bool event_stream, std::optional<std::uint64_t> id) {
  // Whether `take` found the response does not matter here, since `value` handles both cases; only
  // its error is passed on.
  BodyReader reader(event_stream, id);
  (void)LUMETRA_TRY(reader.take(body));
  return reader.value();
}

Result<json> answer_value(int status, Result<json> body_value, std::string_view body_start,
                          bool request) {
  if (!request) {
    return body_value;
  }
  // A body that failed to parse holds no error object, so with a bad status the HTTP message
  // replaces the parse error. With a 2xx status the parse error is returned at the end.
  const bool holds_error = body_value && body_value->is_object() && body_value->contains("error");
  if ((status < 200 || status > 299) && !holds_error) {
    const std::string shown = printable(quote_start(body_start));
    return fail(Error(strings::trim(body_start).empty()
                          ? fmt::format("the runtime answered HTTP {} with an empty body", status)
                          : fmt::format("the runtime answered HTTP {}: {}", status, shown))
                    .attach(InvalidAnswer{}));
  }
  if (body_value && body_value->is_null()) {
    return fail(Error("the runtime sent an empty answer").attach(InvalidAnswer{}));
  }
  return body_value;
}

std::optional<std::string> usable_session_id(std::optional<std::string_view> value) {
  if (!value) {
    return std::nullopt;
  }
  // The client sends this id back as a request header, where a line break or other control byte
  // has no place.
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) {
      return std::nullopt;
    }
  }
  return std::string(*value);
}

// Backslashes already in the text are not escaped, so the result is for reading and cannot be
// turned back into the original.
std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Step step = utf8::decode_next(text, pos);
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      }
    } else if (step.code_point == '\n') {
      shown += "\\n";
    } else if (step.code_point == '\t') {
      shown += "\\t";
    } else if (step.code_point == '\r') {
      shown += "\\r";
    } else if (step.code_point < 0x20 || (step.code_point >= 0x7f && step.code_point <= 0x9f)) {
      shown += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(step.code_point));
    } else {
      shown += text.substr(pos, step.length);
    }
    pos += step.length;
  }
  return shown;
}

std::string quote_start(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8::cut_bytes(text, max_bytes));
}

// The order of the checks matters: a flagged failure and a text answer both have a "result" as
// well, so the plain "result" member comes last. An answer that is no object, null included, gives
// an empty object.
Result<json> unwrap_tool_answer(const json& answer) {
  if (!answer.is_object()) {
    return json::object();
  }
  if (const auto error = answer.find("error"); error != answer.end()) {
    return fail(McpCallError{tool_failure(*error)}.to_error());
  }
  const json::json_pointer text_path("/result/content/0/text");
  const bool has_text = answer.contains(text_path) && answer.at(text_path).is_string();
  if (flagged_as_error(answer)) {
    // The tool failed, whatever its text says: the text is the reason, JSON or not.
    McpCallError::Tool tool{.code = 0, .message = "the tool reported a failure"};
    if (has_text) {
      tool.message = answer.at(text_path).get<std::string>();
      tool.detail = tool.message;
    }
    return fail(McpCallError{std::move(tool)}.to_error());
  }
  if (has_text) {
    const auto& text = answer.at(text_path).get_ref<const std::string&>();
    auto value = json_rule::parse_document(text);
    if (value) {
      return std::move(*value);
    }
    return fail(std::move(value)
                    .error()
                    .context("MCP tool result content was not valid JSON")
                    .attach(InvalidAnswer{}));
  }
  if (const auto result = answer.find("result"); result != answer.end()) {
    return *result;
  }
  return json::object();
}

} // namespace lumetra::service::mcp_answer
