// The router over real sockets: the route table, the fallback and its raw targets, the
// guards and the headers every answer carries.
#include "running_dashboard.hpp"

#include "dashboard/ui_assets.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;
using testing::RunningDashboard;

// Sends requests over sockets to a dashboard whose routes are replaced by recording handlers, so
// the tests see which route was reached, and with what id, without doing the real work.
class RouterTest : public test::TempDirTest {
protected:
  // Nothing listens on the runtime port: runtime calls fail at once.
  RunningDashboard m_dashboard{m_temp.path() / "install", test::free_port(),
                               std::chrono::seconds(5), testing::recording_routes()};

  // Reads the embedded file that an answer is compared with. The result of the lookup is used
  // unchecked, so the path has to name a file that exists.
  [[nodiscard]] std::string page(std::string_view path) const {
    return std::string(UiAssets::get(path)->bytes);
  }
};

// The headers are expected on page files and refusals as well as on API answers; what names the
// failing case in the output.
void expect_security_headers(const test::RawAnswer& answer, std::string_view what) {
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(answer.header("Content-Security-Policy"), "frame-ancestors 'none'") << what;
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << what;
}

// A target that matches neither a route nor a page file is answered with index.html and 200, never
// with a 404.
TEST_F(RouterTest, FallbackServesThePageFilesByTheRawPath) {
  struct Case {
    std::string method;
    std::string target;
    std::string file;
    std::string type;
  };
  // The fallback does not decode the path, so "/app%2Ejs" is not app.js and gets the index page. A
  // query is cut off, a doubled leading slash is accepted, a backslash counts as a slash, and case
  // matters: "/App.js" finds no file.
  const Case cases[] = {
      {"GET", "/", "index.html", "text/html"},
      {"GET", "/index.html", "index.html", "text/html"},
      {"GET", "//app.js", "app.js", "text/javascript"},
      {"GET", "/app.js?v=2", "app.js", "text/javascript"},
      {"GET", "/images/lumetra-logo.png", "images/lumetra-logo.png", "image/png"},
      {"GET", "/images\\lumetra-logo.png", "images/lumetra-logo.png", "image/png"},
      {"GET", "/fonts/jetbrains-mono-latin.woff2", "fonts/jetbrains-mono-latin.woff2",
       "font/woff2"},
      {"GET", "/api/unknown", "index.html", "text/html"},
      {"GET", "/settings", "index.html", "text/html"},
      {"POST", "/nowhere", "index.html", "text/html"},
      {"GET", "/api%2Fstatus", "index.html", "text/html"},
      {"GET", "/api/status/", "index.html", "text/html"},
      {"GET", "/app%2Ejs", "index.html", "text/html"},
      {"GET", "/fonts/LICENSE", "index.html", "text/html"},
      {"GET", "/../app.js", "index.html", "text/html"},
      {"GET", "/api/repos//archive", "index.html", "text/html"},
      {"OPTIONS", "/", "index.html", "text/html"},
      {"GET", "/App.js", "index.html", "text/html"},
  };
  for (const Case& c : cases) {
    // The target is sent exactly as written, since the raw bytes of the path are what these cases
    // are about.
    const auto answer = m_dashboard.send(c.method, c.target, {"Host: " + m_dashboard.host()});
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(answer.status, 200) << what;
    EXPECT_EQ(answer.header("Content-Type"), c.type) << what;
    EXPECT_EQ(answer.body, page(c.file)) << what;
    // Page files carry no caching headers at all, unlike the API answers with their no-store.
    EXPECT_FALSE(answer.header("Cache-Control") || answer.header("ETag") ||
                 answer.header("Last-Modified"))
        << what;
    expect_security_headers(answer, what);
  }
}

TEST_F(RouterTest, IdentityAnswersItsFourMembersInOrder) {
  const auto answer = m_dashboard.get("/api/dashboard/identity?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // The text is compared raw, because parsing it would lose the order of the members. Doubled
  // braces are how fmt writes a single one.
  EXPECT_EQ(answer.body, fmt::format(R"({{"app":"lumetra-mcp-dashboard","pid":4242,"port":{},)"
                                     R"("version":"4.7.0"}})",
                                     m_dashboard.port()));
  // HEAD goes to the GET route and loses only the body. A Host without a port is accepted too.
  const auto head = m_dashboard.send("HEAD", "/api/dashboard/identity", {"Host: 127.0.0.1"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(RouterTest, APathOfTheTableWithAnotherMethodIs405WithAnEmptyBody) {
  // These paths match the table with some other method, so they must not fall through to the index
  // page as "/api/unknown" does. HEAD is refused where the route has no GET.
  const std::pair<const char*, const char*> cases[] = {
      {"POST", "/api/dashboard/identity"},
      {"DELETE", "/api/status"},
      {"OPTIONS", "/api/status"},
      {"GET", "/api/service/stop"},
      {"HEAD", "/api/service/restart"},
      {"PUT", "/api/repos/x"},
      {"PUT", "/api/repos"},
      {"PATCH", "/api/health"},
      {"GET", "/api/setup/ides/cursor"},
      {"POST", "/api/repos/x/archive"},
      {"GET", "/api/browse-folder"},
      {"DELETE", "/api/repos/x/embed"},
  };
  for (const auto& [method, target] : cases) {
    const auto answer = m_dashboard.send(method, target, {"Host: " + m_dashboard.host()});
    EXPECT_EQ(answer.status, 405) << method << " " << target;
    EXPECT_EQ(answer.body, "") << method << " " << target;
    expect_security_headers(answer, target);
  }
}

// Walks the real table, so a new route is covered without a new case here, but both counts have to
// be changed with it.
TEST_F(RouterTest, EveryRouteOfTheTableReachesItsHandler) {
  EXPECT_EQ(route_table().size(), 32U);
  std::set<std::string_view> paths;
  for (const Route& route : route_table()) {
    paths.insert(route.pattern);
    std::string target(route.pattern);
    // The 3 is the length of ":id". A pattern such as "/api/repos/:id" becomes
    // "/api/repos/some%20repo", which also shows whether the id is decoded.
    if (const auto id = target.find(":id"); id != std::string::npos) {
      target.replace(id, 3, "some%20repo");
    }
    const char* method = route.method == Method::Get    ? "GET"
                         : route.method == Method::Post ? "POST"
                         : route.method == Method::Put  ? "PUT"
                                                        : "DELETE";
    std::vector<std::string> headers{"Host: " + m_dashboard.host()};
    // Routes that take JSON refuse another content type with 415 before their handler runs.
    if (route.body == BodyKind::Json) {
      headers.emplace_back("Content-Type: application/json");
    }
    const auto answer = m_dashboard.send(method, target, headers, "{}");
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << method << " " << target;
    ASSERT_EQ(answer.status, 200) << method << " " << target;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << method << " " << target;
    // This handler answers with its own members and has no "handled" to read, so the checks below
    // would throw.
    if (route.handler == &identity) {
      continue;
    }
    const json handled = json::parse(answer.body);
    EXPECT_EQ(handled.at("handled"), target) << method;
    // The handler sees the decoded id while the target stays encoded; a route without an id
    // segment gets an empty one.
    EXPECT_EQ(handled.at("id"), target.find("some%20repo") == std::string::npos ? "" : "some repo");
  }
  // 32 routes on 27 patterns: some paths serve more than one method, and the set counts each path
  // once.
  EXPECT_EQ(paths.size(), 27U);
}

TEST_F(RouterTest, NoApiAnswerIsStored) {
  // The answers name local paths and editor configuration: refusals and errors too.
  const std::string host = "Host: " + m_dashboard.host();
  // One case for each way an answer can arise: a handler, HEAD, a wrong method, an undecodable id,
  // a wrong content type, a foreign Host and a body one byte too long.
  const struct {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/api/dashboard/identity", {host}, "", 200},
      {"HEAD", "/api/status", {host}, "", 200},
      {"POST", "/api/repos", {host, "Content-Type: application/json"}, "{}", 200},
      {"DELETE", "/api/status", {host}, "", 405},
      {"DELETE", "/api/repos/%ff", {host}, "", 400},
      {"POST", "/api/repos", {host, "Content-Type: text/plain"}, "{}", 415},
      {"GET", "/api/status", {"Host: evil.example"}, "", 403},
      {"POST",
       "/api/repos",
       {host, "Content-Type: application/json"},
       std::string(k_max_body_bytes + 1, 'x'),
       413},
  };
  for (const auto& c : cases) {
    const auto answer = m_dashboard.send(c.method, c.target, c.headers, c.body);
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << what;
    expect_security_headers(answer, what);
  }
}

// A fresh cache is answered by the router itself, on the connection's thread; an empty or an
// expired one hands the request to a worker.
TEST(RouterShortcutTest, FreshCachesAnswerWithoutAWorker) {
  const test::TempDir temp;
  // No server is started. route() only decides who answers, so the runtime behind this state is
  // never called.
  const Router router(AppState::make(temp.path() / "install", 4242, 1, 1, std::chrono::seconds(1)));
  struct Case {
    std::string_view target;
    // A pointer to a member lets one loop body run against either cache of the router's state.
    std::shared_ptr<Guarded<CacheEntry>> AppState::*cache;
  };
  for (const Case& c :
       {Case{"/api/status", &AppState::status_cache}, Case{"/api/repos", &AppState::repos_cache}}) {
    const IncomingRequest request{.method = "GET",
                                  .target = std::string(c.target),
                                  .headers = {{"Host", "127.0.0.1"}},
                                  .body = {},
                                  .from_this_user = true};
    // Refers to the cache inside the router's own state, so each set() below changes what the next
    // route() finds.
    CacheEntry& cache = (router.state().*c.cache)->value;
    EXPECT_TRUE(std::holds_alternative<HandlerCall>(router.route(request))) << c.target;

    cache.set(json{{"cached", c.target}});
    // Kept in a variable because answer below refers into it.
    Routed routed = router.route(request);
    ASSERT_TRUE(std::holds_alternative<Reply>(routed)) << c.target;
    const auto& answer = std::get<Answer>(std::get<Reply>(routed));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (json{{"cached", c.target}}.dump())) << c.target;

    // Backdated by exactly the fresh time, so the entry is at the limit or just past it when
    // route() looks, and that already counts as expired.
    cache.set(json{{"cached", c.target}}, CacheEntry::Clock::now() - CacheEntry::k_fresh_for);
    EXPECT_TRUE(std::holds_alternative<HandlerCall>(router.route(request))) << c.target;
  }
}

TEST_F(RouterTest, IdSegmentIsDecodedAndMustBeText) {
  // The byte 0xFF cannot occur in UTF-8, so the decoded id is refused before a handler sees it.
  const auto bad = m_dashboard.send("DELETE", "/api/repos/%ff", {"Host: 127.0.0.1"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body).at("error"), "invalid_id");
  // Escapes that are incomplete or not hexadecimal stay as they are: "%zz" and the final "%4" pass
  // through, while "%2F" becomes a slash.
  EXPECT_EQ(percent_decode("a%2Fb%20c%zz%4"), "a/b c%zz%4");
  EXPECT_EQ(percent_decode("%E2%9C%94"), "\xE2\x9C\x94");
}

TEST_F(RouterTest, JsonBodiesMustBeSentAsJson) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const std::string host = "Host: " + m_dashboard.host();
  // The media type is compared without regard to case or parameters. No header at all is refused,
  // and so are two headers even when the first one is right.
  const Case cases[] = {
      {{host, "Content-Type: application/json"}, 200},
      {{host, "Content-Type: Application/JSON; charset=utf-8"}, 200},
      {{host, "Content-Type: text/plain"}, 415},
      {{host, "Content-Type: application/x-www-form-urlencoded"}, 415},
      {{host}, 415},
      {{host, "Content-Type: application/json", "Content-Type: text/plain"}, 415},
  };
  for (const Case& c : cases) {
    const auto answer = m_dashboard.send("POST", "/api/repos", c.headers, R"({"path":"/"})");
    EXPECT_EQ(answer.status, c.status) << ::testing::PrintToString(c.headers);
    if (c.status == 415) {
      EXPECT_EQ(json::parse(answer.body).at("error"), "unsupported_media_type");
    }
  }
  // A route that reads no body takes any.
  const auto ignored =
      m_dashboard.send("POST", "/api/service/stop", {host, "Content-Type: text/plain"}, "stop=1");
  // The content type matters only where a route reads JSON, so the same text/plain that was
  // refused above passes here.
  EXPECT_EQ(ignored.status, 200);
}

TEST_F(RouterTest, BodiesAboveOneMebibyteAreRefused) {
  // One byte over the limit. The size is written out and not taken from k_max_body_bytes, so
  // raising that constant makes this test fail.
  const std::string body(1024 * 1024 + 1, 'x');
  const auto answer = m_dashboard.send("POST", "/api/repos",
                                       {"Host: 127.0.0.1", "Content-Type: application/json"}, body);
  EXPECT_EQ(answer.status, 413);
  expect_security_headers(answer, "413");
}

TEST_F(RouterTest, KeepAliveConnectionsAfterABodyStayInStep) {
  // A body that no handler reads is still taken off the connection, so the next request on
  // it is read from its own first byte.
  httplib::Client client("127.0.0.1", m_dashboard.port());
  // Keep-alive puts the requests on one connection, without which leftover bytes could not reach
  // the next request.
  client.set_keep_alive(true);
  for (int round = 0; round < 3; ++round) {
    // If "hello" stayed unread, the next request on the connection would begin with those five
    // bytes and fail to parse.
    const auto stop = client.Post("/api/service/stop", "hello", "text/plain");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
    const auto identity = client.Get("/api/dashboard/identity");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->status, 200);
  }
}

TEST_F(RouterTest, KeptAliveConnectionsAnswerWithoutWaitingForAcknowledgements) {
  // Held back behind its head, each answer's body would wait for the client's delayed
  // acknowledgement (40 ms on Linux): 50 answers would take two seconds at the least.
  httplib::Client client("127.0.0.1", m_dashboard.port());
  client.set_keep_alive(true);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 50; ++round) {
    const auto identity = client.Get("/api/dashboard/identity");
    ASSERT_TRUE(identity);
    ASSERT_EQ(identity->status, 200);
  }
  // The limit lies between the two outcomes: local answers without the delay take far less, and 50
  // delays of 40 ms add up to 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

} // namespace
} // namespace lumetra::dashboard
