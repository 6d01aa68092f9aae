#pragma once
// What every handler of the dashboard server shares: the application state, the answer
// cache, the one MCP client and the request and answer forms the router hands around.
//
// Handlers take the state and a `Request` and return a complete `Answer`; the router turns
// an HTTP request into a `Request` and an `Answer` into the HTTP response. JSON answers are
// compact with every object's members in ascending byte order of their names, which is how
// nlohmann::json writes its (sorted) objects.

#include "common/error.hpp"
#include "dashboard/mcp_worker.hpp"
#include "service/locator.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumetra::dashboard {

// A complete answer.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string allow;       // the Allow header of a 405 ("GET, HEAD"); sent when not empty
  std::string retry_after; // the Retry-After header, in seconds; sent when not empty
};

[[nodiscard]] Answer json_answer(const nlohmann::json& body, int status = 200);
// {"error": code, "message": message}: the one shape of every error answer, a stable
// snake_case code that the page may test and a sentence for the user.
[[nodiscard]] Answer error_answer(int status, std::string_view code, std::string_view message);

// A value and the mutex that guards it, shared by every copy of the state.
template <class T> struct Guarded {
  template <class... Args> explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

  std::mutex mutex;
  T value;
};

// One short-lived answer cache with a stale fallback. A value stored by `set` is fresh for
// just under 30 seconds (whole elapsed seconds at most 29); any stored value serves as the
// stale fallback until it is replaced or invalidated. The fresh value is also kept as the
// answer that sends it, made once when it is stored, so that a hit copies bytes only.
class CacheEntry {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds k_fresh_for{30};

  void set(nlohmann::json value, Clock::time_point now = Clock::now());
  void set_fallback_only(nlohmann::json value);
  [[nodiscard]] std::optional<nlohmann::json> fresh(Clock::time_point now = Clock::now()) const;
  // The fresh value as a 200 answer (`json_answer` of it).
  [[nodiscard]] std::optional<Answer> fresh_answer(Clock::time_point now = Clock::now()) const;
  [[nodiscard]] std::optional<nlohmann::json> stale() const;
  void invalidate();

private:
  [[nodiscard]] bool is_fresh(Clock::time_point now) const;

  std::optional<nlohmann::json> m_value;
  std::string m_answer_body; // `m_value` as sent, while it can be fresh
  std::optional<Clock::time_point> m_stamp;
};

// The fresh answer of `cache`, taken under its lock; none when it is not fresh.
[[nodiscard]] std::optional<Answer> fresh_answer_of(Guarded<CacheEntry>& cache);

// The state of one dashboard process, built once before the server starts. Copies share the
// runtime client (with the one thread that calls it) and the two caches; the other members
// never change after start. The service and its port are not among them: each use asks the
// locator (`runtime`), so a service that was restarted on another port is reached there.
struct AppState {
  std::filesystem::path install_dir;
  std::shared_ptr<McpWorker> mcp;
  std::shared_ptr<Guarded<CacheEntry>> repos_cache;
  std::shared_ptr<Guarded<CacheEntry>> status_cache;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  // A runtime port given to the dashboard, which then stands for the locator's; none in the
  // dashboard the commands start.
  std::optional<std::uint16_t> named_runtime_port;
  // The key of the desktop program that started this dashboard (`net::page_proof`), with
  // which its pages prove where they come from; empty when none was given.
  std::string page_key;

  // This install's service and the port its runtime is reached on now
  // (`service::locate_endpoint` of `install_dir` with `named_runtime_port`).
  [[nodiscard]] service::ServiceEndpoint runtime() const;
  [[nodiscard]] std::uint16_t runtime_port() const { return runtime().port.port; }

  // A state with a client of the given timeout and empty caches, reaching the runtime where
  // the locator finds it, or on `runtime_port` when one is given.
  [[nodiscard]] static AppState
  make(std::filesystem::path install_dir, std::uint32_t pid, std::uint16_t port,
       std::optional<std::uint16_t> runtime_port,
       std::chrono::milliseconds mcp_timeout = service::k_mcp_default_timeout);
};

// One request as a handler sees it.
struct Request {
  std::string method;
  std::string path;  // as it arrived, without the query; never percent-decoded
  std::string query; // the raw query string without "?"; empty when there is none
  bool has_query = false;
  std::string id; // the `:id` path segment, percent-decoded, for routes that take one
  std::string body;
  std::string content_type; // the Content-Type header, empty when absent
  // When the request arrived; the time limit of its runtime calls counts from here.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

// Calls `tool` with `arguments` for `request` on the shared client's own thread (see
// `McpWorker`), so that the process has at most one runtime request in flight and the
// request's thread only waits, at most until the client's timeout after the request arrived.
// A call that throws fails with "dashboard worker thread panicked: <what>". A call that
// reached no runtime while the service runs carries `RuntimeStarting` (service_state.hpp).
[[nodiscard]] Result<nlohmann::json> call_mcp(const AppState& state, const Request& request,
                                              std::string_view tool,
                                              const nlohmann::json& arguments);

// The answer to a failed runtime call; `action` completes "could not {}". A call refused
// because too many wait for the runtime is 503 "lumetra_busy"; one that reached no runtime
// while the service runs (`call_mcp` found it so) 503 "lumetra_starting".
[[nodiscard]] Answer mcp_error_response(const Error& error, std::string_view action);

// The error answer for a successful call whose result has an `error` member, else none.
[[nodiscard]] std::optional<Answer> tool_error_response(const nlohmann::json& value);

} // namespace lumetra::dashboard
