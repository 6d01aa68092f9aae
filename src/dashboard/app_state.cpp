/*
 * Holds JSON answers for a short time, passes tool calls to one shared worker and turns results
 * and failures into complete HTTP answers. A cached body can be served through `fresh_answer_of`;
 * otherwise `call_mcp` asks the runtime, `mcp_error_response` words a failed call, and
 * `tool_error_response` catches an error reported inside a successful result. The failure path
 * relies on `call_mcp`, which attaches the `RuntimeStarting` mark that `mcp_error_response` looks
 * for. Copies of the state share the worker and both caches, and `CacheEntry` takes no lock
 * itself, so its users must hold the `Guarded` mutex.
 */
#include "dashboard/app_state.hpp"

#include "common/overloaded.hpp"
#include "dashboard/service_state.hpp"

#include <fmt/format.h>

namespace lumetra::dashboard {

using nlohmann::json;

void CacheEntry::set(json value, Clock::time_point now) {
  // Serialized first, because the next line moves `value` away.
  m_answer_body = json_answer(value).body;
  m_value = std::move(value);
  // The steady stamp decides freshness, so a change of the system clock cannot prolong or end it;
  // the wall clock time is kept for `stored_at`.
  m_stamp = now;
  m_stored_at = std::chrono::system_clock::now();
}

// Without a stamp the value is never fresh, yet `stale` still returns it.
void CacheEntry::set_fallback_only(json value) {
  m_value = std::move(value);
  m_stamp.reset();
  m_answer_body.clear();
  m_stored_at = std::chrono::system_clock::now();
}

bool CacheEntry::is_fresh(Clock::time_point now) const {
  // The cast drops fractions: 29.9 s counts as 29 and is fresh, 30.0 s is not. A `now` before the
  // stamp gives a negative age, which is fresh too.
  return m_value && m_stamp &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *m_stamp) < k_fresh_for;
}

std::optional<json> CacheEntry::fresh(Clock::time_point now) const {
  return is_fresh(now) ? m_value : std::nullopt;
}

std::optional<Answer> CacheEntry::fresh_answer(Clock::time_point now) const {
  if (!is_fresh(now)) {
    return std::nullopt;
  }
  return Answer{.status = 200, .content_type = "application/json", .body = m_answer_body};
}

std::optional<json> CacheEntry::stale() const {
  return m_value;
}

std::optional<std::chrono::system_clock::time_point> CacheEntry::stored_at() const {
  // Tied to the value because `invalidate` leaves the old time in `m_stored_at`.
  return m_value ? std::optional(m_stored_at) : std::nullopt;
}

// Ends freshness but keeps the value and its time, so `stale` can still serve it; `invalidate`
// drops the fallback as well.
void CacheEntry::expire() {
  m_stamp.reset();
  m_answer_body.clear();
}

void CacheEntry::invalidate() {
  m_value.reset();
  m_stamp.reset();
  m_answer_body.clear();
}

std::optional<Answer> fresh_answer_of(Guarded<CacheEntry>& cache) {
  // Held while the body is copied out; the returned answer owns its bytes and needs no lock.
  const std::scoped_lock lock(cache.mutex);
  return cache.value.fresh_answer();
}

service::ServiceEndpoint AppState::runtime() const {
  return service::locate_endpoint(install_dir, named_runtime_port);
}

AppState AppState::make(std::filesystem::path install_dir, std::uint32_t pid, std::uint16_t port,
                        std::optional<std::uint16_t> runtime_port,
                        std::chrono::milliseconds mcp_timeout) {
  AppState state;
  // The callback below copies the path from `state`, as the parameter is moved from here. Its
  // captures are copies, so it stays valid after this local state is gone.
  state.install_dir = std::move(install_dir);
  state.named_runtime_port = runtime_port;
  // The worker asks at each call; the state it asks through never changes. A runtime is
  // reached on a port the caller named, else only where the locator finds a service: whatever
  // else answers on the port a new start would take gets no call.
  state.mcp = std::make_shared<McpWorker>(
      [dir = state.install_dir, runtime_port]() -> std::optional<std::uint16_t> {
        if (runtime_port) {
          return runtime_port;
        }
        const service::ServiceEndpoint found = service::locate_endpoint(dir);
        if (!counts_as_running(found.service)) {
          return std::nullopt;
        }
        return found.port.port;
      },
      mcp_timeout);
  state.repos_cache = std::make_shared<Guarded<CacheEntry>>();
  state.status_cache = std::make_shared<Guarded<CacheEntry>>();
  state.pid = pid;
  state.port = port;
  return state;
}

// Bytes that are not valid UTF-8 become U+FFFD; the default handler of `dump` would throw on them.
Answer json_answer(const json& body, int status) {
  return Answer{.status = status,
                .content_type = "application/json",
                .body = body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Answer error_answer(int status, std::string_view code, std::string_view message) {
  return json_answer(json{{"error", code}, {"message", message}}, status);
}

namespace {

// A failed call that found no runtime to answer it: nothing listened, or no session could be
// opened. A busy queue, a timeout, a tool error and an unreadable answer all came from a
// runtime that is there.
bool reached_no_runtime(const Error& error) {
  if (error.find<McpBusy>() != nullptr || error.find<service::InvalidAnswer>() != nullptr) {
    return false;
  }
  // An error with no `McpCallError` in it counts as reaching no runtime, while a `Timeout` or
  // `Tool` cause does not.
  const auto* cause = error.find<service::McpCallError>();
  return cause == nullptr ||
         std::holds_alternative<service::McpCallError::Unreachable>(cause->value);
}

} // namespace

Result<json> call_mcp(const AppState& state, const Request& request, std::string_view tool,
                      const json& arguments) {
  Result<json> result = state.mcp->call(tool, arguments, request.received);
  // The service state is looked up last, so a successful call or one the runtime answered does not
  // pay for it.
  if (!result && reached_no_runtime(result.error()) &&
      service_state(state) == ServiceState::Running) {
    result.error().attach(RuntimeStarting{});
  }
  return result;
}

namespace {

// The status and code for a tool error's text.
std::pair<int, std::string_view> classify_tool_message(std::string_view message) {
  // The first match wins, so a text holding both "is not registered" and "being removed" gives
  // 404. The first test matches only at the start, the others anywhere.
  if (message.starts_with("Unknown repo_id") ||
      message.find("is not registered") != std::string_view::npos) {
    return {404, "repo_not_found"};
  }
  if (message.find("being removed") != std::string_view::npos) {
    return {409, "repo_removing"};
  }
  return {500, "tool_failed"};
}

} // namespace

Answer mcp_error_response(const Error& error, std::string_view action) {
  if (error.find<McpBusy>() != nullptr) {
    return error_answer(503, "lumetra_busy",
                        fmt::format("Lumetra is busy with earlier requests, so it could not {} "
                                    "now. Try again in a moment.",
                                    action));
  }
  // Must come before the cause is examined: the marked error still carries its original cause, and
  // an `Unreachable` one would be answered as not running.
  if (error.find<RuntimeStarting>() != nullptr) {
    return error_answer(503, "lumetra_starting",
                        fmt::format("Lumetra is starting, so it could not {} yet. Try again in "
                                    "a moment.",
                                    action));
  }
  const auto* cause = error.find<service::McpCallError>();
  const auto unreachable = [&] {
    return error_answer(503, "lumetra_unreachable",
                        fmt::format("Lumetra is not running, so it could not {}. Start it from "
                                    "Overview and try again. ({})",
                                    action, error.message()));
  };
  if (cause == nullptr) {
    if (error.find<service::InvalidAnswer>() != nullptr) {
      // The runtime is there and answered; only the answer is wrong.
      return error_answer(502, "invalid_response",
                          fmt::format("Lumetra sent an answer that could not be read, so it "
                                      "could not {}. ({})",
                                      action, error.message()));
    }
    return unreachable();
  }
  return std::visit(
      Overloaded{
          [&](const service::McpCallError::Timeout&) {
            return error_answer(504, "timed_out",
                                fmt::format("Lumetra is still working and did not answer in "
                                            "time, so it could not {} yet. Refresh in a moment "
                                            "to see the result.",
                                            action));
          },
          [&](const service::McpCallError::Tool& tool) {
            // The status follows `message` even when `detail` is the text shown to the user.
            const auto [status, code] = classify_tool_message(tool.message);
            return error_answer(
                status, code,
                tool.detail ? *tool.detail
                            : fmt::format("Lumetra could not {}: {}", action, tool.message));
          },
          [&](const service::McpCallError::Unreachable&) { return unreachable(); },
      },
      cause->value);
}

std::optional<Answer> tool_error_response(const json& value) {
  if (!value.is_object() || !value.contains("error")) {
    return std::nullopt;
  }
  const json& member = value.at("error");
  // An `error` that is not a string is used as its JSON text: 7 becomes "7", which matches no
  // known wording and gives 500.
  const std::string code = member.is_string() ? member.get<std::string>() : member.dump();
  const auto message_it = value.find("message");
  const std::string message =
      message_it != value.end() && message_it->is_string() ? message_it->get<std::string>() : code;
  // Only the status is taken; the answer keeps the tool's own text as its code. {"error": "Unknown
  // repo_id: a"} gives 404 with that text as both `error` and `message`.
  const auto [status, _] = classify_tool_message(code);
  return json_answer(json{{"error", code}, {"message", message}}, status);
}

} // namespace lumetra::dashboard
