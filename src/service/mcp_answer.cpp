#include "service/mcp_answer.hpp"

#include "common/json_document.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "service/mcp_client.hpp"

#include <fmt/format.h>

#include <limits>

namespace lumetra::service::mcp_answer {
namespace {

using nlohmann::json;
namespace json_rule = lumetra::json;

// The next line of `body` from `pos`, without its end (CRLF, LF or CR); `pos` moves past it.
std::string_view next_line(std::string_view body, std::size_t& pos) {
  const std::size_t start = pos;
  const std::size_t end = body.find_first_of("\r\n", start);
  if (end == std::string_view::npos) {
    pos = body.size();
    return body.substr(start);
  }
  pos = end + 1;
  if (body[end] == '\r' && pos < body.size() && body[pos] == '\n') {
    ++pos;
  }
  return body.substr(start, end - start);
}

struct Pending {
  Event event;
  bool has_data = false;

  void take_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) {
      value.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data) {
        event.data += '\n';
      }
      event.data += value;
      has_data = true;
    } else if (field == "event") {
      event.name = value;
    }
  }
};

[[nodiscard]] bool is_response(const json& value) {
  return value.is_object() && (value.contains("result") || value.contains("error"));
}

[[nodiscard]] bool has_id(const json& value, std::uint64_t id) {
  const auto found = value.find("id");
  return found != value.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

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

[[nodiscard]] Result<json> pick_response(std::string_view body, std::optional<std::uint64_t> id) {
  for (const Event& event : parse_event_stream(body)) {
    if (strings::trim(event.data).empty()) {
      continue; // a priming or keep-alive event
    }
    const json value = LUMETRA_TRY(parse_json(event.data));
    if (is_response(value) && (!id || has_id(value, *id))) {
      return value;
    }
  }
  if (!id) {
    return json(nullptr);
  }
  return fail(
      Error(fmt::format("MCP server sent no response to request {}", *id)).attach(InvalidAnswer{}));
}

// A JSON-RPC error object as the typed tool failure.
[[nodiscard]] McpCallError::Tool tool_failure(const json& error) {
  McpCallError::Tool tool{.code = 0, .message = "unknown error", .detail = std::nullopt};
  if (!error.is_object()) {
    return tool;
  }
  if (const auto code = error.find("code"); code != error.end()) {
    if (code->is_number_integer()) {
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
  if (error.contains(detail_path) && error.at(detail_path).is_string()) {
    tool.detail = error.at(detail_path).get<std::string>();
  }
  return tool;
}

[[nodiscard]] bool flagged_as_error(const json& answer) {
  const json::json_pointer path("/result/isError");
  return answer.contains(path) && answer.at(path).is_boolean() && answer.at(path).get<bool>();
}

} // namespace

std::vector<Event> parse_event_stream(std::string_view body) {
  std::vector<Event> events;
  Pending pending;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::string_view line = next_line(body, pos);
    if (line.empty()) {
      if (pending.has_data) {
        events.push_back(std::move(pending.event));
      }
      pending = Pending{};
    } else if (!line.starts_with(':')) {
      pending.take_field(line);
    }
  }
  if (pending.has_data) {
    events.push_back(std::move(pending.event));
  }
  return events;
}

bool is_event_stream(std::string_view content_type) {
  const std::string_view type = strings::trim(content_type.substr(0, content_type.find(';')));
  return strings::iequals_ascii(type, "text/event-stream");
}

Result<json> read_body(std::string_view body, bool event_stream, std::optional<std::uint64_t> id) {
  if (event_stream) {
    return pick_response(body, id);
  }
  if (strings::trim(body).empty()) {
    return json(nullptr);
  }
  return parse_json(body);
}

std::optional<std::string> usable_session_id(std::optional<std::string_view> value) {
  if (!value) {
    return std::nullopt;
  }
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) {
      return std::nullopt;
    }
  }
  return std::string(*value);
}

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

Result<json> unwrap_tool_answer(const json& answer) {
  if (!answer.is_object()) {
    return json::object();
  }
  if (const auto error = answer.find("error"); error != answer.end()) {
    return fail(McpCallError{tool_failure(*error)}.to_error());
  }
  const json::json_pointer text_path("/result/content/0/text");
  if (answer.contains(text_path) && answer.at(text_path).is_string()) {
    const auto& text = answer.at(text_path).get_ref<const std::string&>();
    auto value = json_rule::parse_document(text);
    if (value) {
      return std::move(*value);
    }
    if (flagged_as_error(answer)) {
      return fail(McpCallError{McpCallError::Tool{.code = 0, .message = text}}.to_error());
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
