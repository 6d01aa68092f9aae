#pragma once
// The dashboard's router: the route table of the API, the guards around every request, the
// identity endpoint and the fallback that serves the page.
//
// It works on the request as it arrived: the raw request target is matched segment by segment
// against the table and never percent-decoded (so "/api%2Fstatus" is no API path), except the
// `:id` segment that a route hands to its handler. Every request passes, in this order:
//   0. the user guard: 403 forbidden_user for a connection whose other end the kernel does not
//      name as held by this process's user (the loopback address is every account's, and
//      another account's program sends whatever Host and Origin it likes);
//   1. the Host guard: a Host header naming 127.0.0.1 or localhost (any letter case), with
//      no port or a port of digits only, else 403 forbidden_host; a missing,
//      repeated or non-ASCII Host is refused the same way;
//   2. the cross-site guard: 403 forbidden_origin for a POST, PUT or DELETE whose
//      Origin is present and is not the dashboard's own (http://127.0.0.1:<port> or
//      http://localhost:<port>), and for every request with a Sec-Fetch-Site other than
//      "same-origin" or "none" (a page on another port of this machine is "same-site") when
//      it is a POST, PUT or DELETE or its path starts with "/api/", GET included;
//   3. CONNECT, whatever its target, is 405 (a refusal, so its connection closes);
//   4. the route table: a path of the table with a method it does not register is 405 with an
//      empty body; a route that reads a JSON body refuses any other Content-Type with 415;
//   5. the fallback for every other path and method: the page's file for the path, else
//      index.html; a page asked for with a nonce (`net::page_proof`) carries the proof of
//      that nonce, when the process has a key.
// Every 405 names in Allow the methods of the path's routes, or "GET, HEAD" for the page.

#include "dashboard/app_state.hpp"
#include "dashboard/ui_assets.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumetra::dashboard {

// What every route handler looks like.
using Handler = Answer (*)(const AppState&, const Request&);

enum class Method { Get, Post, Put, Delete };
// Whether a route reads its request body as JSON.
enum class BodyKind { None, Json };
// Where a route's handler runs: on the server's workers, where it may block (on files,
// child processes or the runtime), or at once on the connection's thread, for a handler
// that only reads memory.
enum class Runs { OnWorker, AtOnce };

// An answer that a worker's handler can sometimes give from memory alone (a fresh cache); it
// is tried on the connection's thread first, and none hands the request to the handler.
using Shortcut = std::optional<Answer> (*)(const AppState&, const Request&);

// One row of the route table. A pattern segment ":id" matches one non-empty path segment.
struct Route {
  std::string_view pattern;
  Method method;
  Handler handler;
  BodyKind body = BodyKind::None;
  Runs runs = Runs::OnWorker;
  Shortcut shortcut = nullptr;
};

// The route table in registration order (route_table.cpp).
[[nodiscard]] std::span<const Route> route_table();

// A request as the HTTP layer received it.
struct IncomingRequest {
  std::string method;
  std::string target; // the request target of the request line, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  // The kernel names this process's user as the holder of the client's end of the connection
  // (asked once a connection); a client it cannot name is no one of ours.
  bool from_this_user = false;
};

// An answer built by a handler, or one that points into the program's own bytes.
using Reply = std::variant<Answer, EmbeddedAnswer>;

// A route's handler with the request it is to answer, for a thread that may block.
struct HandlerCall {
  Handler handler = nullptr;
  Request request;
};
// What the router makes of a request: its answer, or the handler call that gives it.
using Routed = std::variant<Reply, HandlerCall>;

// Every answer carries these headers.
inline constexpr std::pair<std::string_view, std::string_view> k_security_headers[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
};
// And every answer but the page's own files: what the API answers names local paths and
// editor configuration, and no cache may keep it.
inline constexpr std::pair<std::string_view, std::string_view> k_api_headers[] = {
    {"Cache-Control", "no-store"},
};

class Router {
public:
  // `routes` is the route table (tests give one whose handlers only record the call).
  explicit Router(AppState state, std::span<const Route> routes = route_table())
      : m_state(std::move(state)), m_routes(routes) {}

  // The whole chain: guards, route table, fallback, handler.
  [[nodiscard]] Reply handle(const IncomingRequest& request) const;
  // The same chain up to a handler that runs on a worker (`Runs::OnWorker`) and whose row's
  // shortcut, if any, has no answer now: that call is returned, to be made with `run`. The
  // rest is answered here.
  [[nodiscard]] Routed route(const IncomingRequest& request) const;
  [[nodiscard]] Reply run(const HandlerCall& call) const;
  // The guards' refusal of a request, judged on its head alone (its body is not looked at),
  // or none.
  [[nodiscard]] std::optional<Answer> refusal(const IncomingRequest& request) const;
  [[nodiscard]] const AppState& state() const { return m_state; }

private:
  AppState m_state;
  std::span<const Route> m_routes;
};

[[nodiscard]] Router build_router(AppState state);

// The guards, each none when the request may pass. `port` is the dashboard's own.
[[nodiscard]] std::optional<Answer>
host_check(const std::vector<std::pair<std::string, std::string>>& headers);
[[nodiscard]] std::optional<Answer>
origin_check(std::string_view method, std::string_view path,
             const std::vector<std::pair<std::string, std::string>>& headers, std::uint16_t port);

// GET /api/dashboard/identity: {"app","pid","port","version"} of this process.
[[nodiscard]] Answer identity(const AppState& state, const Request& request);

// The fallback: the page's file named by the target's path (leading slashes removed, the
// query ignored, nothing decoded), else index.html.
[[nodiscard]] EmbeddedAnswer spa_fallback(std::string_view target);

// The fallback's answer to `request`: an HTML page asked for with one well-formed nonce, by a
// client of this process's user, carries the proof of
// that nonce under `state.page_key` in a meta element at the start of its head. Anything else
// is `spa_fallback` as it is.
[[nodiscard]] Reply page_answer(const AppState& state, const IncomingRequest& request);

// "%41" and friends decoded; a "%" not followed by two hexadecimal digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

} // namespace lumetra::dashboard
