// POST requests: the body and headers sent, the answer's headers read back, redirects left
// alone, the total time limit and the cap on the answer's headers.
#include "net/http_client.hpp"

#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumetra::net {
namespace {

using test::failed_with;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 with the routes a test sets, stopped when it dies.
class LocalServer {
public:
  // Routes go in before the thread starts, so no request can meet a half-filled route table.
  // Binding on this thread fixes m_port before url() can be called. The loop then holds the
  // constructor until the server runs, so a test's first request finds it listening and a very
  // early destructor has a running server to stop.
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(m_server);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  // Stopping makes listen_after_bind() return, which lets the join finish. The join must come
  // before the members go, because the thread uses m_server and destroying a joinable std::thread
  // ends the program.
  ~LocalServer() {
    m_server.stop();
    m_thread.join();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", m_port, path);
  }

private:
  httplib::Server m_server;
  int m_port = -1;
  std::thread m_thread;
};

TEST(HttpPostTest, SendsTheBodyAndHeadersAndReturnsTheAnswersHeaders) {
  // These three are declared before the server, so they are destroyed after it: a handler thread
  // can't outlive what it writes to. The mutex is needed because handlers run on the server's
  // threads while the checks below read on the test's thread.
  std::mutex mutex;
  std::string seen_body;
  httplib::Headers seen_headers;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
      const std::scoped_lock lock(mutex);
      seen_body = request.body;
      seen_headers = request.headers;
      response.status = 201;
      // The padding checks that the client trims header values: "  abc  " is read back as "abc".
      response.set_header("Mcp-Session-Id", "  abc  ");
      response.set_content("done", "text/plain");
    });
  });
  HttpRequest request{.url = server.url("/echo")};
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "a, b"}};
  const std::string body(5000, 'x'); // large enough that a client might wait for "100 Continue"
  const auto started = std::chrono::steady_clock::now();
  const Result<HttpResponse> answer = http_post(request, body);
  ASSERT_THAT(answer, test::succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "done");
  // The lookups use another letter case than the server sent, so names must match without regard
  // to case. A header that is absent gives nullopt, not an empty string.
  EXPECT_EQ(answer->header("mcp-session-id"), "abc");
  EXPECT_EQ(answer->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(answer->header("x-missing"), std::nullopt);
  const std::scoped_lock lock(mutex);
  EXPECT_EQ(seen_body, body);
  EXPECT_EQ(seen_headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen_headers.find("Accept")->second, "a, b");
  EXPECT_EQ(seen_headers.count("Expect"), 0U);
}

TEST(HttpPostTest, ReturnsARedirectInsteadOfFollowingIt) {
  std::atomic<int> followed = 0;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/old", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/new", 307);
    });
    // A 307 keeps the method, so a client that followed it would POST to this route and raise the
    // counter. Without the route a followed redirect would leave no trace here.
    s.Post("/new", [&](const httplib::Request&, httplib::Response&) { ++followed; });
  });
  const Result<HttpResponse> answer = http_post(HttpRequest{.url = server.url("/old")}, "{}");
  ASSERT_THAT(answer, test::succeeded());
  EXPECT_EQ(answer->status, 307);
  EXPECT_EQ(answer->header("location"), "/new");
  EXPECT_EQ(followed, 0);
}

TEST(HttpPostTest, StopsAtTheTotalTimeLimitWithATypedCause) {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/slow", [&](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex);
      // The wait gives up the mutex while it sleeps and ends as soon as done is true, or after 10
      // s. The 200 ms limit below therefore runs out long before any answer is sent.
      released.wait_for(lock, 10s, [&] { return done; });
      response.set_content("late", "text/plain");
    });
  });
  HttpRequest request{.url = server.url("/slow")};
  request.deadline = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const Result<HttpResponse> answer = http_post(request, "{}");
  // The 3 s bound leaves room for a slow machine yet stays well under the handler's 10 s, so
  // passing it means that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find<TimedOut>(), nullptr) << answer.error().display();
  {
    // Releasing the handler lets the server's destructor join quickly instead of sitting out the
    // 10 s. The flag is set under the mutex so that the handler can't miss the change between its
    // check and its sleep.
    const std::scoped_lock lock(mutex);
    done = true;
  }
  released.notify_all();
}

TEST(HttpPostTest, RefusesBadRequestHeadersAndOversizedAnswerHeaders) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/many", [](const httplib::Request&, httplib::Response& response) {
      // 200 values of 500 bytes make 100000 bytes before names and separators are counted, which
      // is over the 65536 limit.
      for (int i = 0; i < 200; ++i) {
        response.set_header(fmt::format("X-Filler-{}", i), std::string(500, 'h'));
      }
    });
  });
  HttpRequest bad{.url = server.url("/many")};
  // The line break would end this header and start a second Host header. The URL is the one with
  // oversized answer headers, so the exact message expected below also shows that the request was
  // refused before that answer mattered.
  bad.headers = {{"X-Injected", "a\r\nHost: elsewhere"}};
  EXPECT_THAT(http_post(bad, ""), failed_with("invalid request header \"X-Injected\""));
  EXPECT_THAT(http_post(HttpRequest{.url = server.url("/many")}, ""),
              failed_with(StartsWith("response headers exceed 65536 bytes")));
}

} // namespace
} // namespace lumetra::net
