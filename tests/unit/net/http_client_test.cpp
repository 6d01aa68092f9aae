/*
 * Runs http_get and http_get_to against a local ReleaseHost and checks what reaches the caller:
 * status, body, or the exact error text. A test first gives a path a behaviour, such as a delay, a
 * redirect or a cut-off body, then adjusts the limits in an HttpRequest and sends it. http_get
 * returns the body whole, while http_get_to passes it on in chunks to a sink, for which Collected
 * stands in. Some tests also read the host's request log afterwards, to prove that a refused
 * transfer stopped early or never started. The connection tests use bare sockets instead, since
 * the host would answer.
 */
#include "net/http_client.hpp"

#include "support/release_host.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace lumetra::net {
namespace {

using test::HostBehaviour;
using test::ReleaseHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::uint64_t k_gib = 1024ULL * 1024 * 1024;

class HttpClientTest : public test::TempDirTest {
protected:
  // Sets the URL alone, so the other limits keep their defaults and a test changes just the ones
  // it is about.
  [[nodiscard]] HttpRequest request(std::string_view path) const {
    return HttpRequest{.url = m_host.url(path)};
  }

  // The error text of a request that must fail, or a test failure.
  template <class T> [[nodiscard]] static std::string error_of(const Result<T>& result) {
    // ASSERT cannot be used in a function that returns a value. After this failure the empty text
    // is returned, so error() is not called on a success.
    EXPECT_FALSE(result.has_value()) << "the request succeeded";
    return result ? std::string() : result.error().display();
  }

  // The host serves the fixture's temporary directory. That directory belongs to the base class
  // and so exists before the host starts and outlives it.
  ReleaseHost m_host{m_temp.path()};
};

// A request path made from a case's name.
std::string path_for(std::string_view name) {
  // "declared at the cap" becomes "/declared-at-the-cap". Behaviours are set by path, so the case
  // names within one test have to differ.
  std::string path = "/";
  for (const char c : name) {
    path += c == ' ' ? '-' : c;
  }
  return path;
}

// Collects what a streaming request delivers.
struct Collected {
  std::string body;
  std::size_t chunks = 0;
  // The sink refers to this object, which therefore has to stay in place until the request has
  // returned.
  BodySink sink() {
    return [this](std::string_view chunk) -> Status {
      body.append(chunk);
      ++chunks;
      return {};
    };
  }
};

TEST_F(HttpClientTest, ReturnsStatusAndBodyOfEveryAnswer) {
  // The length is given because the text contains a zero byte, at which the plain constructor
  // would stop: seven characters of JSON and three more bytes make 10.
  const std::string binary("{\"a\":1}\0\xff\n", 10);
  m_temp.write("manifest.json", binary);
  m_temp.write("empty", "");
  m_host.set_behaviour("/broken", HostBehaviour{.status = 500, .body = "internal"});
  m_host.set_behaviour("/gone", HostBehaviour{.status = 404});
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/manifest.json", 200, binary},  {"/empty", 200, ""},
      {"/missing", 404, "not found\n"}, {"/gone", 404, ""},
      {"/broken", 500, "internal"},
  };
  for (const Case& c : cases) {
    // An error status is still an answer, so 404 and 500 arrive as successful results. Both ways
    // of fetching have to agree on status and body.
    const Result<HttpResponse> whole = http_get(request(c.path));
    ASSERT_TRUE(whole) << c.path << ": " << whole.error().display();
    EXPECT_EQ(whole->status, c.status) << c.path;
    EXPECT_EQ(whole->body, c.body) << c.path;

    Collected streamed;
    const Result<int> status = http_get_to(request(c.path), streamed.sink());
    ASSERT_TRUE(status) << c.path << ": " << status.error().display();
    EXPECT_EQ(*status, c.status) << c.path;
    EXPECT_EQ(streamed.body, c.body) << c.path;
  }
}

TEST_F(HttpClientTest, StreamsALargeBodyInChunks) {
  constexpr std::uint64_t size = 8 * 1024 * 1024;
  m_host.set_behaviour("/artifact", HostBehaviour{.generated = size});
  HttpRequest big = request("/artifact");
  // The cap equals the body size exactly, which is still allowed.
  big.max_body_bytes = size;
  Collected streamed;
  const Result<int> status = http_get_to(big, streamed.sink());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(streamed.body.size(), size);
  // More than one call shows that the body is handed on as it arrives, not gathered first.
  EXPECT_GT(streamed.chunks, 1U);
  // The generated body repeats the alphabet, so characters 27 and 28 are a and b again.
  EXPECT_EQ(streamed.body.substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
}

// The server would send a gibibyte; the client must stop near the cap, not at the end.
TEST_F(HttpClientTest, BodyCapStopsTheTransferAsSoonAsItIsPassed) {
  constexpr std::uint64_t cap = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool declare_length;
    bool passes;
  };
  // The cases step over the bound: a body of exactly 1048576 bytes passes with or without a
  // declared length, and one byte more fails.
  const Case cases[] = {
      {"declared above the cap", k_gib, true, false},
      {"undeclared above the cap", k_gib, false, false},
      {"declared at the cap", cap, true, true},
      {"undeclared at the cap", cap, false, true},
      {"undeclared one above the cap", cap + 1, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = path_for(c.name);
    m_host.set_behaviour(path,
                         HostBehaviour{.generated = c.size, .declare_length = c.declare_length});
    HttpRequest capped = request(path);
    capped.max_body_bytes = cap;
    Collected streamed;
    const Result<int> status = http_get_to(capped, streamed.sink());
    if (c.passes) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().display();
      EXPECT_EQ(streamed.body.size(), c.size) << c.name;
      continue;
    }
    EXPECT_EQ(error_of(status), "response body exceeds 1048576 bytes") << c.name;
    // The bytes that pass the bound must not reach the sink, even when they arrive in the same
    // chunk as allowed ones.
    EXPECT_LE(streamed.body.size(), cap) << c.name;
    // A declared length is known from the headers, so the refusal can come before the sink is
    // called at all.
    if (c.declare_length) {
      EXPECT_EQ(streamed.body.size(), 0U) << c.name << ": refused before any body byte";
    }
  }
  const std::size_t answered = std::size(cases);
  // The client gives up while the host may still be sending, so the byte counts are read after all
  // five answers have finished.
  ASSERT_TRUE(m_host.wait_for_finished(answered, 30s));
  for (const test::LoggedRequest& logged : m_host.requests()) {
    // What the sockets buffered, not the gibibyte.
    EXPECT_LT(logged.bytes_sent, 64U * 1024 * 1024) << logged.path;
  }
}

TEST_F(HttpClientTest, CutShortBodyIsAnErrorOnlyWhenItsLengthWasDeclared) {
  m_host.set_behaviour("/declared", HostBehaviour{.generated = 1000, .truncate_after = 100});
  m_host.set_behaviour(
      "/undeclared",
      HostBehaviour{.generated = 1000, .truncate_after = 100, .declare_length = false});
  // The host stops after 100 bytes of a promised 1000, and the error names both numbers.
  EXPECT_EQ(error_of(http_get(request("/declared"))),
            "response body shorter than its Content-Length: got 100 of 1000 bytes");

  // Without a length the close is the end: the caller's size check has to catch it.
  const Result<HttpResponse> undeclared = http_get(request("/undeclared"));
  ASSERT_TRUE(undeclared) << undeclared.error().display();
  EXPECT_EQ(undeclared->status, 200);
  EXPECT_EQ(undeclared->body.size(), 100U);
}

// Callers tell a failure before the answer from one after it, and report an error status
// whose page was cut off or too large as that status.
TEST_F(HttpClientTest, FailureAfterTheAnswerBeganCarriesItsStatus) {
  struct Case {
    const char* name;
    HostBehaviour behaviour;
    std::optional<int> status; // of BodyReadFailed; none when the answer never began
  };
  const Case cases[] = {
      {"error page above the cap, declared",
       HostBehaviour{.status = 404, .body = std::string(200, 'x')}, 404},
      {"error page above the cap, undeclared",
       HostBehaviour{.status = 503, .body = std::string(200, 'x'), .declare_length = false}, 503},
      {"success above the cap", HostBehaviour{.generated = 200}, 200},
      {"error page cut short",
       HostBehaviour{.status = 500, .body = std::string(50, 'x'), .truncate_after = 10}, 500},
      {"redirect to a bad location", HostBehaviour{.redirect_to = "http://[::1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = path_for(c.name);
    m_host.set_behaviour(path, c.behaviour);
    HttpRequest capped = request(path);
    // A cap of 100 makes the 200-byte pages too large, while the 50-byte page fits and fails for
    // being cut at 10.
    capped.max_body_bytes = 100;
    const Result<HttpResponse> response = http_get(capped);
    ASSERT_FALSE(response) << c.name;
    const BodyReadFailed* answered = response.error().find<BodyReadFailed>();
    // Both sides are optionals, so one comparison checks the status as well as its absence. The
    // bad redirect carries none, because its failure comes before any final answer.
    EXPECT_EQ(answered != nullptr ? std::optional(answered->status) : std::nullopt, c.status)
        << c.name << ": " << response.error().display();
  }
}

TEST_F(HttpClientTest, BytesBeyondTheDeclaredLengthAreNotPartOfTheBody) {
  // The host sends 5000 bytes after the ten it declared; they have to be dropped without making
  // the request fail.
  m_host.set_behaviour("/more", HostBehaviour{.body = "0123456789", .extra_bytes = 5000});
  const Result<HttpResponse> response = http_get(request("/more"));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->body, "0123456789");
}

TEST_F(HttpClientTest, StalledTransferIsAbortedAfterTheStallTime) {
  struct Case {
    const char* name;
    HostBehaviour behaviour;
    bool passes;
  };
  // Silence before the answer counts as a stall just like a slow body. The passing case sends 4096
  // bytes ten times a second, 40 KiB, far above the 1024 that the error text names.
  const Case cases[] = {
      {"drips one byte every 30 s",
       HostBehaviour{.generated = 100, .drip_bytes = 1, .drip_interval = 30s}, false},
      {"waits 30 s before answering", HostBehaviour{.generated = 100, .delay = 30s}, false},
      {"drips 40 KiB per second",
       HostBehaviour{.generated = 16 * 1024, .drip_bytes = 4096, .drip_interval = 100ms}, true},
  };
  for (const Case& c : cases) {
    const std::string path = path_for(c.name);
    m_host.set_behaviour(path, c.behaviour);
    HttpRequest quick = request(path);
    quick.stall_time = 1s;
    const auto started = std::chrono::steady_clock::now();
    const Result<HttpResponse> response = http_get(quick);
    if (c.passes) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().display();
      EXPECT_EQ(response->body.size(), 16U * 1024) << c.name;
      continue;
    }
    EXPECT_EQ(error_of(response), "transfer stalled below 1024 bytes per second for 1 second")
        << c.name;
    // The host waits 30 s in the failing cases, so finishing within 20 s shows that the client
    // gave up by itself, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
  }
}

// A deadline bounds the whole request, redirects included, however steadily the bytes come.
TEST_F(HttpClientTest, DeadlineBoundsTheWholeRequest) {
  // 64 pieces of 1 KiB at 50 ms each take about 3.2 s. That is some 20 KiB per second, too fast to
  // count as a stall, so the deadline has to end it.
  m_host.set_behaviour("/trickle",
                       {.generated = 64 * 1024, .drip_bytes = 1024, .drip_interval = 50ms});
  // Each hop takes 600 ms and so fits into the 1 s deadline alone, but two do not. A timer
  // restarted at each redirect would let this chain through.
  m_host.set_behaviour("/hop-1", {.delay = 600ms, .redirect_to = "/hop-2"});
  m_host.set_behaviour("/hop-2", {.delay = 600ms, .redirect_to = "/quick"});
  m_host.set_behaviour("/quick", {.generated = 16 * 1024});
  struct Case {
    const char* path;
    std::chrono::milliseconds deadline;
    std::optional<GetOutcome> failure; // none: the request succeeds
    std::string error;
  };
  // The trickle's body takes at least 3.2 s and its answer begins at once; the hops take at
  // least 1.2 s before any answer. A loaded machine only makes them slower.
  const Case cases[] = {
      {"/trickle", 2s, GetOutcome::BodyFailed, "transfer did not finish within 2 seconds"},
      {"/hop-1", 1s, GetOutcome::NotAnswered, "transfer did not finish within 1 second"},
      {"/hop-1", 500ms, GetOutcome::NotAnswered, "transfer did not finish within 500 ms"},
      {"/hop-1", 10s, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    HttpRequest limited = request(c.path);
    limited.deadline = c.deadline;
    const auto started = std::chrono::steady_clock::now();
    Collected collected;
    const Result<int> status = http_get_to(limited, collected.sink());
    if (!c.failure) {
      ASSERT_TRUE(status) << c.path << ": " << status.error().display();
      EXPECT_EQ(outcome_of(status), GetOutcome::Success);
      EXPECT_EQ(collected.body.size(), 16U * 1024);
      continue;
    }
    EXPECT_EQ(error_of(status), c.error) << c.path;
    // The outcome separates a deadline that passed during the body from one that passed before a
    // final answer; the error text is the same for both.
    EXPECT_EQ(outcome_of(status), *c.failure) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.deadline + 2s) << c.path;
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndRefusesOnesThatLeaveTheOriginWhenAsked) {
  // This host serves the same directory, so /b has the same content there, but its different port
  // makes it another origin.
  const ReleaseHost other{m_temp.path()};
  m_temp.write("b", "bee");
  const std::string elsewhere = other.url("/b");
  // The name leads to the same host and port, yet an origin is compared as written, so localhost
  // differs from the address in the request.
  const std::string by_name = fmt::format("http://localhost:{}/b", m_host.port());
  m_host.set_behaviour("/relative", HostBehaviour{.redirect_to = "/b"});
  m_host.set_behaviour("/absolute",
                       HostBehaviour{.redirect_to = m_host.url("/b"), .redirect_status = 301});
  // Without a leading slash the target is resolved against the request's path: "b" seen from
  // /permanent is /b.
  m_host.set_behaviour("/permanent", HostBehaviour{.redirect_to = "b", .redirect_status = 308});
  m_host.set_behaviour("/elsewhere",
                       HostBehaviour{.redirect_to = elsewhere, .redirect_status = 307});
  m_host.set_behaviour("/by-name", HostBehaviour{.redirect_to = by_name});
  // The scheme is refused even where redirects to other origins are allowed.
  m_host.set_behaviour("/file", HostBehaviour{.redirect_to = "file:///etc/passwd"});
  struct Case {
    std::string path;
    bool same_origin_only;
    std::string error; // empty: the body of /b arrives
  };
  const Case cases[] = {
      {"/relative", true, ""},
      {"/absolute", true, ""},
      {"/permanent", true, ""},
      {"/elsewhere", false, ""},
      {"/by-name", false, ""},
      {"/elsewhere", true, "redirect to another origin refused: " + elsewhere},
      {"/by-name", true, "redirect to another origin refused: " + by_name},
      {"/file", false, "redirect to file:///etc/passwd refused: unsupported URL scheme \"file\""},
  };
  for (const Case& c : cases) {
    HttpRequest followed = request(c.path);
    followed.same_origin_redirects_only = c.same_origin_only;
    Collected streamed;
    const Result<int> status = http_get_to(followed, streamed.sink());
    if (c.error.empty()) {
      ASSERT_TRUE(status) << c.path << ": " << status.error().display();
      EXPECT_EQ(*status, 200) << c.path;
      EXPECT_EQ(streamed.body, "bee") << c.path << ": only the final body reaches the sink";
    } else {
      EXPECT_EQ(error_of(status), c.error) << c.path;
      EXPECT_EQ(streamed.body, "") << c.path;
    }
  }
  EXPECT_THAT(other.paths(), ElementsAre("/b")); // only the one allowed redirect went there
}

// Ten redirects are followed unless the request allows fewer; the one past the limit fails
// after its answer, without being followed.
TEST_F(HttpClientTest, FollowsAtMostTenRedirectsOrTheRequestsLimit) {
  struct Case {
    std::optional<int> limit; // none: the default
    int hops;
  };
  m_temp.write("end", "done");
  // The pairs sit on each side of a limit: 10 redirects pass by default and 11 do not; with a
  // limit set, 3 of 3 pass and 3 of 2 do not.
  for (const Case c : {Case{std::nullopt, 10}, Case{std::nullopt, 11}, Case{3, 3}, Case{2, 3}}) {
    m_host.clear_behaviours();
    for (int i = 0; i < c.hops; ++i) {
      // Three hops give /r0 to /r1 to /r2 to /end, the last redirect pointing at the real file.
      const std::string next = i + 1 == c.hops ? "/end" : fmt::format("/r{}", i + 1);
      m_host.set_behaviour(fmt::format("/r{}", i), HostBehaviour{.redirect_to = next});
    }
    HttpRequest chain = request("/r0");
    if (c.limit) {
      chain.max_redirects = *c.limit;
    }
    const int allowed = c.limit.value_or(10);
    // The log keeps growing from case to case, so the requests of this chain are counted from
    // here.
    const std::size_t before = m_host.requests().size();
    const Result<HttpResponse> response = http_get(chain);
    // The first request comes on top of the redirects followed. With a limit of 2 and three hops
    // that makes 3: /r2 is still fetched, but its redirect to /end is not followed.
    const auto requests = static_cast<std::size_t>(std::min(c.hops, allowed) + 1);
    if (c.hops <= allowed) {
      ASSERT_TRUE(response) << response.error().display();
      EXPECT_EQ(response->body, "done");
      EXPECT_EQ(m_host.requests().size() - before, requests);
    } else {
      EXPECT_EQ(error_of(response), fmt::format("too many redirects (more than {})", allowed));
      EXPECT_EQ(m_host.requests().size() - before, requests)
          << "the redirect past the limit is not followed";
    }
  }
  // A redirect to itself ends at the same limit as a long chain.
  m_host.set_behaviour("/loop", HostBehaviour{.redirect_to = "/loop"});
  EXPECT_EQ(error_of(http_get(request("/loop"))), "too many redirects (more than 10)");
}

TEST_F(HttpClientTest, ClosedPortIsRefused) {
  // A bound socket that does not listen keeps the port ours and refuses connections.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // Zero initialisation leaves the port at 0, which asks the system for a free one; getsockname
  // then reads back which one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const unsigned port = ntohs(address.sin_port);

  // The socket stays open until the request has returned, since closing it sooner would let
  // another process take the port.
  const Result<HttpResponse> response =
      http_get(HttpRequest{.url = fmt::format("http://127.0.0.1:{}/manifest.json", port)});
  ::close(sock);
  const std::string error = error_of(response);
  // The start and the end of the message are compared, and the text between them is left open.
  EXPECT_THAT(error,
              ::testing::StartsWith(fmt::format("failed to connect to 127.0.0.1 port {}", port)));
  EXPECT_THAT(error, ::testing::EndsWith(": Connection refused"));
}

TEST_F(HttpClientTest, UnansweredConnectionTimesOut) {
  // A listener that never accepts, with its queue filled: further handshakes go unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Even with a backlog of 0 Linux queues one finished connection, which is why two fillers are
  // used below.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // The fillers are non-blocking because a connect to a full queue would hang the test. Their
    // results are ignored: a connection still in progress is as good here as a finished one.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

  const auto started = std::chrono::steady_clock::now();
  const Result<HttpResponse> response = http_get(
      HttpRequest{.url = fmt::format("http://127.0.0.1:{}/manifest.json", ntohs(address.sin_port)),
                  .connect_timeout = 300ms});
  // Measured before the sockets are closed, so the cleanup is not counted.
  const auto took = std::chrono::steady_clock::now() - started;
  for (const int filler : fillers) {
    ::close(filler);
  }
  ::close(listener);
  const std::string error = error_of(response);
  EXPECT_THAT(error, ::testing::EndsWith(": Connection timed out"));
  // The bound is generous next to the 300 ms asked for, but well below the time the system itself
  // would keep retrying the handshake.
  EXPECT_LT(took, 10s);
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttpAndHttps) {
  // The file exists, so a client that accepted file URLs would return its content and the test
  // would fail. Over plain http it could be fetched too, which leaves https_only as the one reason
  // for the last refusal.
  m_temp.write("x", "secret");
  struct Case {
    std::string url;
    bool https_only;
    std::string error;
  };
  const std::string authority = fmt::format("127.0.0.1:{}", m_host.port());
  const Case cases[] = {
      {"file://" + (m_temp.path() / "x").string(), false, "unsupported URL scheme \"file\""},
      {"ftp://" + authority + "/x", false, "unsupported URL scheme \"ftp\""},
      {"gopher://" + authority + "/x", false, "unsupported URL scheme \"gopher\""},
      {"http://" + authority + "/x", true, "plain http refused (https required)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(http_get(HttpRequest{.url = c.url, .https_only = c.https_only})), c.error)
        << c.url;
  }
  // An empty URL and one without a scheme fail as invalid URLs, before there is a scheme to judge.
  EXPECT_THAT(error_of(http_get(HttpRequest{.url = ""})), ::testing::StartsWith("invalid URL"));
  EXPECT_THAT(error_of(http_get(HttpRequest{.url = "127.0.0.1/x"})),
              ::testing::StartsWith("invalid URL"));
  // The http case points at the running host, so a request sent in spite of the refusal would show
  // up in its log.
  EXPECT_THAT(m_host.requests(), IsEmpty());
}

TEST_F(HttpClientTest, SinkErrorStopsTheTransferAndIsReturnedUnchanged) {
  m_host.set_behaviour("/artifact", HostBehaviour{.generated = k_gib});
  HttpRequest big = request("/artifact");
  // The cap is raised to the full size, so the sink's error is what ends the transfer.
  big.max_body_bytes = k_gib;
  std::size_t calls = 0;
  const Result<int> status = http_get_to(big, [&calls](std::string_view) -> Status {
    ++calls;
    return fail(Error("No space left on device").context("cannot write the download"));
  });
  // The context stands before the cause, and the client adds no words of its own.
  EXPECT_EQ(error_of(status), "cannot write the download: No space left on device");
  // After its first error the sink must not be called again, although almost the whole gibibyte is
  // still to come.
  EXPECT_EQ(calls, 1U);
}

} // namespace
} // namespace lumetra::net
