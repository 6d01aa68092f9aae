/*
 * Turns one received request into either a finished reply or a handler call left for the caller to
 * run. Router::route applies the guards first, then takes the first table row that fits both path
 * and method, and falls back to the embedded page when no row fits the path. Router::handle does
 * the same and then runs a returned call itself, so it can block where route would leave the work
 * to a worker. The functions keep no state of their own: they read the router's AppState and route
 * table and build each result from the request passed in.
 */
#include "dashboard/router.hpp"

#include "common/product.hpp"
#include "common/utf8.hpp"
#include "net/page_proof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes outside A to Z, including those of multi-byte UTF-8 text, come back unchanged, and the
// locale plays no part.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Gives every value in arrival order, so callers can tell a missing header from a repeated one by
// the count. The views point into `headers`, which must outlive them.
std::vector<std::string_view> header_values(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      values.emplace_back(value);
    }
  }
  return values;
}

// GET, HEAD and any method without a Method enumerator give false here.
bool is_unsafe_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

std::string_view method_name(Method method) {
  switch (method) {
  case Method::Get:
    return "GET";
  case Method::Post:
    return "POST";
  case Method::Put:
    return "PUT";
  case Method::Delete:
    return "DELETE";
  }
  return "";
}

// The route's method accepts the request's; HEAD is answered like GET.
bool method_matches(Method method, std::string_view requested) {
  const std::string_view name = method_name(method);
  return requested == name || (method == Method::Get && requested == "HEAD");
}

// Keeps empty segments: "/api/x" gives "", "api", "x", and "/api/x/" adds a final "". A trailing
// slash therefore changes the count and makes a different path for match_pattern. Even an empty
// path gives one segment.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // On the last segment `slash` is npos; the huge count is cut by substr to what is left.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return segments;
    }
    start = slash + 1;
  }
}

// The raw `:id` segment when `path` fits `pattern` (an empty text for patterns without one).
std::optional<std::string_view> match_pattern(std::string_view pattern, std::string_view path) {
  // The returned view points into `path`. With pattern "/a/:id", "/a/7" gives "7", "/a/" gives
  // none because the id is empty, and "/a/7/b" gives none because the counts differ. An engaged
  // but empty result still means a match, so callers test the optional and not the text.
  const auto want = split_segments(pattern);
  const auto have = split_segments(path);
  if (want.size() != have.size()) {
    return std::nullopt;
  }
  std::string_view id;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == ":id") {
      if (have[i].empty()) {
        return std::nullopt;
      }
      id = have[i];
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return id;
}

// The media type of a Content-Type value: before any parameter, trimmed, lower case.
std::string media_type(std::string_view value) {
  // Without a ';' find gives npos and the whole value stays. "Application/JSON ; charset=utf-8"
  // ends as "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  std::string lowered(value);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; percent_decode relies on the
// sign to tell them apart.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = ascii_lower(c);
  if (lower >= 'a' && lower <= 'f') {
    return lower - 'a' + 10;
  }
  return -1;
}

// Copies the texts out of `incoming`, because a HandlerCall may run on another thread after the
// connection has dropped its body. `has_query` keeps "/x?" apart from "/x", which both have an
// empty query.
Request make_request(const IncomingRequest& incoming, std::string_view path, std::string_view query,
                     bool has_query, std::string id) {
  const auto types = header_values(incoming.headers, "Content-Type");
  return Request{.method = incoming.method,
                 .path = std::string(path),
                 .query = std::string(query),
                 .has_query = has_query,
                 .id = std::move(id),
                 .body = incoming.body,
                 .content_type = types.empty() ? std::string() : std::string(types.front()),
                 .received = incoming.received};
}

// The methods the resource at `path` answers, for the Allow header of a 405: those of every
// route of the path in table order (GET with HEAD), else those of the page.
std::string allowed_methods(std::span<const Route> routes, std::string_view path) {
  // A path with a GET and a PUT row gives "GET, HEAD, PUT". Methods are not deduplicated, so two
  // matching rows with the same method would name it twice.
  std::string allow;
  for (const Route& row : routes) {
    if (!match_pattern(row.pattern, path)) {
      continue;
    }
    if (!allow.empty()) {
      allow += ", ";
    }
    allow += method_name(row.method);
    if (row.method == Method::Get) {
      allow += ", HEAD";
    }
  }
  return allow.empty() ? std::string("GET, HEAD") : allow;
}

// The empty content type and body together make the server leave out the Content-Type header.
Answer method_not_allowed(std::span<const Route> routes, std::string_view path) {
  return Answer{
      .status = 405, .content_type = "", .body = "", .allow = allowed_methods(routes, path)};
}

// Digits only, none included: the port of a Host value after its colon.
bool is_port_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Routed route_request(const AppState& state, std::span<const Route> routes,
                     const IncomingRequest& incoming) {
  const std::string_view target = incoming.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const bool has_query = question != std::string_view::npos;
  const std::string_view query = has_query ? target.substr(question + 1) : std::string_view();

  bool path_known = false;
  for (const Route& row : routes) {
    const auto id = match_pattern(row.pattern, path);
    if (!id) {
      continue;
    }
    // Remembered even when the method differs, because a later row may register the same path for
    // it. Once the rows run out, this flag decides between a 405 and the page.
    path_known = true;
    if (!method_matches(row.method, incoming.method)) {
      continue;
    }
    // Tested before the id is decoded, so a request wrong in both ways gets 415. A missing or
    // repeated Content-Type is refused like a foreign one.
    if (row.body == BodyKind::Json) {
      const auto types = header_values(incoming.headers, "Content-Type");
      if (types.size() != 1 || media_type(types.front()) != "application/json") {
        return error_answer(415, "unsupported_media_type",
                            "Send the request body as application/json.");
      }
    }
    // Decoding comes after matching, so an encoded slash cannot change the segment count: "a%2Fb"
    // matches as one segment and reaches the handler as "a/b".
    std::string decoded = percent_decode(*id);
    if (!utf8::is_valid(decoded)) {
      return error_answer(400, "invalid_id", "The id in the path is not valid UTF-8 text.");
    }
    HandlerCall call{row.handler,
                     make_request(incoming, path, query, has_query, std::move(decoded))};
    // A row that runs at once is answered here, without looking at its shortcut.
    if (row.runs == Runs::AtOnce) {
      return Reply(call.handler(state, call.request));
    }
    if (row.shortcut) {
      if (std::optional<Answer> answer = row.shortcut(state, call.request)) {
        return Reply(*std::move(answer));
      }
    }
    return call;
  }
  if (path_known) {
    return Reply(method_not_allowed(routes, path));
  }
  return page_answer(state, incoming);
}

} // namespace

Reply Router::handle(const IncomingRequest& request) const {
  Routed routed = route(request);
  // Asks by pointer first, so the get below cannot throw: what is no HandlerCall is a Reply.
  if (auto* call = std::get_if<HandlerCall>(&routed)) {
    return run(*call);
  }
  return std::get<Reply>(std::move(routed));
}

Routed Router::route(const IncomingRequest& request) const {
  // The server already asks for the refusal once the head is read; asking again here keeps the
  // guards in force for callers that go straight to route.
  if (auto refused = refusal(request)) {
    return Reply(*std::move(refused));
  }
  return route_request(m_state, m_routes, request);
}

// Applies no guard or content type test of its own, so the call should be one that route returned.
Reply Router::run(const HandlerCall& call) const {
  return call.handler(m_state, call.request);
}

std::optional<Answer> Router::refusal(const IncomingRequest& request) const {
  if (!request.from_this_user) {
    return error_answer(403, "forbidden_user",
                        "The dashboard answers only programs of the user it runs for.");
  }
  if (auto refused = host_check(request.headers)) {
    return refused;
  }
  const std::string_view target = request.target;
  // The query is cut off first, so a "/api/" inside it has no say in the origin check.
  const std::string_view path = target.substr(0, target.find('?'));
  if (auto refused = origin_check(request.method, path, request.headers, m_state.port)) {
    return refused;
  }
  // A 200 to CONNECT would open a tunnel: what follows it on the connection is no request.
  if (request.method == "CONNECT") {
    return method_not_allowed(m_routes, path);
  }
  return std::nullopt;
}

Router build_router(AppState state) {
  return Router(std::move(state));
}

std::optional<Answer> host_check(const Headers& headers) {
  const auto values = header_values(headers, "Host");
  // Stays empty when the count, the characters or the port do not fit, and so ends in the refusal
  // below. "LOCALHOST:8080" becomes "localhost"; "[::1]:8080" fails because what follows its first
  // colon is not all digits.
  std::string host;
  // Two Host headers name no single host: refused like a foreign one.
  if (values.size() == 1) {
    const std::string_view value = values.front();
    const bool printable = std::ranges::all_of(value, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte >= 0x20 && byte <= 0x7e) || byte == '\t';
    });
    const std::size_t colon = value.find(':');
    if (printable && (colon == std::string_view::npos || is_port_text(value.substr(colon + 1)))) {
      host = std::string(value.substr(0, colon));
      std::ranges::transform(host, host.begin(), ascii_lower);
    }
  }
  if (host == "127.0.0.1" || host == "localhost") {
    return std::nullopt;
  }
  return error_answer(403, "forbidden_host",
                      "The dashboard answers only requests addressed to 127.0.0.1 or localhost.");
}

std::optional<Answer> origin_check(std::string_view method, std::string_view path,
                                   const Headers& headers, std::uint16_t port) {
  // Only the page itself (same-origin) and the user's own navigation (none) are trusted; a
  // page on another local port is "same-site", and another program sends no such header.
  const auto fetch_sites = header_values(headers, "Sec-Fetch-Site");
  // One foreign value among several is enough; with no such header the result is false.
  const bool foreign_site = std::ranges::any_of(fetch_sites, [](std::string_view value) {
    return !iequals(value, "same-origin") && !iequals(value, "none");
  });
  const bool unsafe = is_unsafe_method(method);
  bool refused = foreign_site && (unsafe || path.starts_with("/api/"));
  if (unsafe && !refused) {
    const std::string own_ip = fmt::format("http://127.0.0.1:{}", port);
    const std::string own_name = fmt::format("http://localhost:{}", port);
    refused = std::ranges::any_of(header_values(headers, "Origin"), [&](std::string_view origin) {
      return origin != own_ip && origin != own_name;
    });
  }
  if (!refused) {
    return std::nullopt;
  }
  return error_answer(403, "forbidden_origin",
                      "The dashboard answers only requests from its own page.");
}

Answer identity(const AppState& state, const Request&) {
  return json_answer(json{{"app", fmt::format("{}-dashboard", product::k_program_name)},
                          {"pid", state.pid},
                          {"port", state.port},
                          {"version", product::k_version}});
}

Reply page_answer(const AppState& state, const IncomingRequest& request) {
  EmbeddedAnswer page = spa_fallback(request.target);
  const auto nonces = header_values(request.headers, net::page_proof::k_nonce_header);
  // is_token is asked only after the count is known to be one, since front() needs a value to
  // read.
  if (state.page_key.empty() || !page.content_type.starts_with("text/html") || nonces.size() != 1 ||
      !net::page_proof::is_token(nonces.front()) || !request.from_this_user) {
    return page;
  }
  // Another user's server that hands the window's nonce on to us gets no proof: its end of
  // the connection is not ours.
  const std::string meta =
      fmt::format("<meta name=\"{}\" content=\"{}\">", net::page_proof::k_meta_name,
                  net::page_proof::proof_of(state.page_key, nonces.front()));
  // The embedded bytes belong to the program, so the insertion works on a copy.
  std::string body(page.body);
  const std::size_t head = body.find("<head>");
  // The element goes right after the opening tag, or at the very start when the page has no plain
  // "<head>".
  body.insert(head == std::string::npos ? 0 : head + std::string_view("<head>").size(), meta);
  // Returning an Answer instead of an EmbeddedAnswer also makes the server add its no-store
  // header, which suits a page made for one nonce.
  return Answer{.status = page.status,
                .content_type = std::string(page.content_type),
                .body = std::move(body)};
}

EmbeddedAnswer spa_fallback(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  // An unknown name gets the index page as well: "/settings?tab=1" looks up "settings" and falls
  // back if no such file is embedded.
  if (path.empty() || UiAssets::get(path) == nullptr) {
    return serve_embedded("index.html");
  }
  return serve_embedded(path);
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound ensures both digits exist, so a trailing "%" or "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The text is read once, so "%2541" becomes "%41"
      // and is not decoded further.
      decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

} // namespace lumetra::dashboard
