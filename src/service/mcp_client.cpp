/*
 * Calls tools of the local MCP service over HTTP and keeps the session this needs. The first call
 * opens a session with a handshake and a notification; after that each request carries the session
 * id if the server gave one. Every message goes through one exchange function, which stops reading
 * once the response is in and turns transport faults into errors for the user. A session the
 * server has forgotten is reopened once and the call sent again. A session belongs to one client
 * object at a time, which ends it when destroyed or assigned over.
 */
#include "service/mcp_client.hpp"

#include "common/overloaded.hpp"
#include "common/product.hpp"
#include "net/http_client.hpp"
#include "service/mcp_answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace lumetra::service {
namespace {

using nlohmann::json;

// A JSON text as a debug rendering quotes it.
std::string json_quoted(std::string_view text) {
  // Bytes that are not UTF-8 become the replacement character; the library's default handler would
  // throw on them.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

json handshake_request(std::uint64_t id) {
  return json{
      {"id", id},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"capabilities", json::object()},
        {"clientInfo", {{"name", product::k_program_name}, {"version", product::k_version}}},
        {"protocolVersion", k_mcp_protocol_version}}}};
}

json initialized_notification() {
  return json{
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
}

json tool_call_request(std::uint64_t id, std::string_view tool, const json& arguments) {
  return json{{"id", id},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"arguments", arguments}, {"name", tool}}}};
}

// A failed exchange as the caller sees it: a time limit, a body that could not be read
// (the answer had begun), or a server that could not be reached at all.
Error exchange_error(const Error& error, std::chrono::milliseconds timeout) {
  // The order goes from the specific to the general: whatever is neither a time limit nor a broken
  // body is reported as a service that could not be reached.
  if (error.find<net::TimedOut>() != nullptr) {
    return McpCallError{McpCallError::Timeout{fmt::format(
                            "Lumetra did not answer within {}. It may still be working on the "
                            "request; check with `{} status`.",
                            format_timeout(timeout), product::k_program_name)}}
        .to_error();
  }
  if (error.find<net::BodyReadFailed>() != nullptr) {
    return Error(error).context("failed to read MCP response body");
  }
  return McpCallError{McpCallError::Unreachable{
                          fmt::format("Could not connect to Lumetra service: {}. Run `{} start` "
                                      "to start it.",
                                      error.display(), product::k_program_name)}}
      .to_error();
}

// No id marks a notification. That choice runs through the whole exchange: the reader then accepts
// a response of any id or none, and the HTTP status is not judged.
std::optional<std::uint64_t> request_id(const json& request) {
  const auto found = request.find("id");
  if (found == request.end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

} // namespace

std::string McpCallError::display() const {
  return std::visit(Overloaded{
                        [](const Unreachable& e) { return e.message; },
                        [](const Timeout& e) { return e.message; },
                        [](const Tool& e) {
                          // A tool's message is text from the server, so its control characters
                          // are escaped before display.
                          return fmt::format("MCP error {}: {}", e.code,
                                             mcp_answer::printable(e.message));
                        },
                    },
                    value);
}

std::string McpCallError::debug() const {
  return std::visit(
      Overloaded{
          [](const Unreachable& e) {
            return fmt::format("Unreachable {{ message: {} }}", json_quoted(e.message));
          },
          [](const Timeout& e) {
            return fmt::format("Timeout {{ message: {} }}", json_quoted(e.message));
          },
          [](const Tool& e) {
            return fmt::format("Tool {{ code: {}, message: {}, detail: {} }}", e.code,
                               json_quoted(e.message),
                               e.detail ? json_quoted(*e.detail) : std::string("none"));
          },
      },
      value);
}

// The value itself travels in the error, so a caller can find it by type and need not read the
// text.
Error McpCallError::to_error() const {
  return Error::typed(*this, display());
}

// 30000 ms gives "30s"; 1500 ms is no whole number of seconds and stays "1500ms".
std::string format_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) {
    return fmt::format("{}s", timeout.count() / 1000);
  }
  return fmt::format("{}ms", timeout.count());
}

net::HttpRequest McpClient::http_request(std::chrono::milliseconds timeout) const {
  net::HttpRequest http{.url = fmt::format("http://127.0.0.1:{}/mcp", m_port)};
  http.max_body_bytes = k_mcp_answer_max_bytes;
  // The limit holds for one exchange, not for a whole `call`: one that first opens a session makes
  // three exchanges, each with its own limit.
  http.deadline = timeout;
  http.connect_timeout = timeout;
  http.stall_time = std::chrono::seconds(0); // the total timeout bounds the exchange
  http.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json, text/event-stream"}};
  if (m_session_id) {
    http.headers.push_back({"Mcp-Session-Id", *m_session_id});
  }
  return http;
}

Result<McpClient::Answer> McpClient::post(const json& request) const {
  const std::optional<std::uint64_t> id = request_id(request);
  const std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  // The body is read as it arrives: an event stream is left as soon as it has given the
  // response to this request, however long the server keeps it open.
  std::optional<mcp_answer::BodyReader> reader;
  const net::AnswerReader read = [&](const net::HttpResponse& head,
                                     std::string_view chunk) -> Result<net::Reading> {
    // The reader is made at the first chunk, because only the answer's head tells whether the body
    // is an event stream.
    if (!reader) {
      reader.emplace(mcp_answer::is_event_stream(head.header("content-type").value_or("")), id);
    }
    return LUMETRA_TRY(reader->take(chunk)) ? net::Reading::Enough : net::Reading::More;
  };
  Result<net::HttpResponse> response = net::http_post_reading(http_request(m_timeout), body, read);
  if (!response) {
    return fail(exchange_error(response.error(), m_timeout));
  }
  Answer answer;
  answer.status = response->status;
  answer.session_id = mcp_answer::usable_session_id(response->header("mcp-session-id"));
  // An answer without a usable id keeps the current one, so a server need send it only once.
  if (!answer.session_id) {
    answer.session_id = m_session_id;
  }
  // Checked before the body is judged, which would turn the 404 into an ordinary failure and hide
  // the lost session from `call`. Without a session id a 404 is just an HTTP error.
  if (answer.status == 404 && m_session_id) {
    answer.session_gone = true; // whatever the body says
    return answer;
  }
  // The callback makes the reader, so an answer without a body leaves none. An empty one still
  // gives null for a notification and an error for a request.
  if (!reader) { // no body at all
    reader.emplace(mcp_answer::is_event_stream(response->header("content-type").value_or("")), id);
  }
  answer.value = LUMETRA_TRY(
      mcp_answer::answer_value(answer.status, reader->value(), reader->start(), id.has_value()));
  return answer;
}

// Does nothing without a session id, so it can be called repeatedly. The id is cleared only after
// the request, which needs it for its header. The shorter of the two limits applies, so that
// destroying a client does not wait out a long call timeout.
void McpClient::end_session() noexcept {
  if (!m_session_id) {
    return;
  }
  try {
    // A courtesy to the runtime, which may refuse it (405) or be gone: nothing depends on it.
    (void)net::http_delete(http_request(std::min(m_timeout, k_mcp_session_end_timeout)));
  } catch (...) {
    // Out of memory while building the request: the session is left to the runtime.
  }
  m_session_id.reset();
  m_initialized = false;
}

// A moved-from optional still holds a value, so `exchange` empties the source explicitly.
// Otherwise its destructor would end the session that now belongs to this object.
McpClient::McpClient(McpClient&& other) noexcept
    : m_session_id(std::exchange(other.m_session_id, std::nullopt)), m_timeout(other.m_timeout),
      m_next_id(other.m_next_id), m_port(other.m_port),
      m_initialized(std::exchange(other.m_initialized, false)) {}

McpClient& McpClient::operator=(McpClient&& other) noexcept {
  if (this != &other) {
    // The old session must end before the members are overwritten, as its request uses the old
    // port and id. The check for self-assignment keeps a live session from being closed here.
    end_session();
    m_session_id = std::exchange(other.m_session_id, std::nullopt);
    m_timeout = other.m_timeout;
    m_next_id = other.m_next_id;
    m_port = other.m_port;
    m_initialized = std::exchange(other.m_initialized, false);
  }
  return *this;
}

McpClient::~McpClient() {
  end_session();
}

// A failure leaves `m_initialized` false, so the next call tries the handshake again.
Status McpClient::initialize() {
  const Answer answer = LUMETRA_TRY(post(handshake_request(take_id())));
  if (answer.value.is_object() && answer.value.contains("error")) {
    const json& error = answer.value["error"];
    const bool has_text =
        error.is_object() && error.contains("message") && error["message"].is_string();
    return fail(fmt::format("MCP initialize failed: {}",
                            has_text ? error["message"].get<std::string>() : "unknown error"));
  }
  // Stored before the notification is sent, so that the notification already carries the new
  // session id.
  m_session_id = answer.session_id;
  (void)post(initialized_notification()); // its answer tells nothing the call needs
  m_initialized = true;
  return {};
}

Result<McpClient::Answer> McpClient::post_tool_call(std::string_view tool, const json& arguments) {
  // The handshake runs before the call takes its id, so the two requests take their ids in the
  // order they are sent.
  if (!m_initialized) {
    LUMETRA_TRY(initialize());
  }
  return post(tool_call_request(take_id(), tool, arguments));
}

// The call is sent at most twice, and the second time only after a 404 for a known session. Other
// failures are returned at once, since after a timeout, for one, the tool may still be at work.
Result<json> McpClient::call(std::string_view tool, const json& arguments) {
  Answer answer = LUMETRA_TRY(post_tool_call(tool, arguments));
  if (answer.session_gone) {
    // The server no longer knows the session: open a new one, once, and send the call again.
    m_initialized = false;
    // Both members must be cleared: the flag makes the next post run the handshake, and without
    // the old id that handshake goes out as a fresh one.
    m_session_id.reset();
    answer = LUMETRA_TRY(post_tool_call(tool, arguments));
    // Reached only when the new handshake gave a session id; without one, a second 404 has already
    // returned as an HTTP error.
    if (answer.session_gone) {
      return fail("MCP server answered 404 for a new session as well");
    }
  }
  return mcp_answer::unwrap_tool_answer(answer.value);
}

} // namespace lumetra::service
