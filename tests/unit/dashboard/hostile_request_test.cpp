// Requests written to confuse the dashboard, over real sockets: bodies framed so that their
// bytes could run as a request of their own, chunk framing without end, paths that a NUL
// would shorten, Host ports that are no ports, CONNECT, foreign pages on this machine, and a
// folder picker with nothing to show a dialog with.
#include "running_dashboard.hpp"

#include "support/resident_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumetra::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RunningDashboard;

// A request that archives a repository, hidden in the body of the one before it.
constexpr std::string_view k_smuggled =
    "PUT /api/repos/demo/archive HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Runs the dashboard with recording routes, so a request that slips through shows up in an answer
// instead of changing anything. Tests write raw bytes, because an ordinary client would correct or
// reject such framing itself.
class HostileRequestTest : public test::TempDirTest {
protected:
  // A request head for `target` on the dashboard with `lines` after its Host.
  [[nodiscard]] std::string head(std::string_view request_line,
                                 const std::vector<std::string>& lines) const {
    // Host always comes first and the blank line always last, so whatever a test appends after the
    // result is body, or the next request.
    std::string text = fmt::format("{} HTTP/1.1\r\nHost: {}\r\n", request_line, m_dashboard.host());
    for (const std::string& line : lines) {
      text += line + "\r\n";
    }
    return text + "\r\n";
  }

  // Idle connections close soon, so an answer stream ends soon after its last answer.
  RunningDashboard m_dashboard{m_temp.path() / "install", test::free_port(), 5s,
                               testing::recording_routes(), ServerLimits{.idle = 300ms}};
};

// The hidden request is sent as a body under framings that two parsers could read differently. If
// the server took the body to be shorter than it is, the rest would run as a request of its own.
TEST_F(HostileRequestTest, BodiesNotFramedByAFinalChunkedAreRefusedAndNeverRunAsARequest) {
  const std::string smuggled(k_smuggled);
  const std::string length = fmt::format("Content-Length: {}", smuggled.size());
  // The hidden request is 76 bytes long, so the length line says 76 and the chunk size line says
  // 4c, as chunk sizes are hexadecimal. The zero chunk and blank line then end the body properly,
  // which leaves the coding list as the only thing wrong.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string body;
    // Codings that do not end in a single chunked give 400, since the body's end cannot be known.
    // Another coding before a final chunked gives 501: the end is known, but the content cannot be
    // decoded. The names ignore case, so CHUNKED alone passes.
    int status;
  } cases[] = {
      {"identity over a length", {"Transfer-Encoding: identity", length}, smuggled, 400},
      {"identity alone", {"Transfer-Encoding: identity"}, smuggled, 400},
      {"gzip alone", {"Transfer-Encoding: gzip"}, smuggled, 400},
      {"chunked, identity", {"Transfer-Encoding: chunked, identity"}, chunk, 400},
      {"chunked then identity",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: identity"},
       chunk,
       400},
      {"chunked twice", {"Transfer-Encoding: chunked, chunked"}, chunk, 400},
      {"empty coding list", {"Transfer-Encoding: ,"}, smuggled, 400},
      {"gzip, chunked", {"Transfer-Encoding: gzip, chunked"}, chunk, 501},
      {"gzip then chunked", {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, chunk, 501},
      {"chunked alone", {"Transfer-Encoding: CHUNKED"}, "2\r\n{}\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"Content-Type: application/json"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const auto answer =
        test::raw_exchange(m_dashboard.port(), head("POST /api/repos", lines) + c.body, 5s);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // The body here holds all that followed the first answer's head, so a second answer would show
    // in it, either by its status line or by the path it ran.
    EXPECT_THAT(answer.body, ::testing::Not(::testing::HasSubstr("archive"))) << c.name;
    EXPECT_THAT(answer.body, ::testing::Not(::testing::HasSubstr("HTTP/1.1"))) << c.name;
    // After a refusal the server cannot tell where the next request would begin, so keeping the
    // connection open would mean reading leftover body bytes as a request.
    if (c.status != 200) {
      EXPECT_EQ(answer.header("Connection"), "close") << c.name;
    }
  }
}

// A request whose framing holds more than any limit allows, sent as `start`, then `piece`
// `repeat` times, then `end`, while the answer is read.
struct Flood {
  // The rest is sent in pieces so that a case can be far larger than the text it keeps in memory:
  // 64 KiB sent 1024 times makes 64 MiB.
  const char* name;
  std::string start;
  std::string piece;
  std::size_t repeat = 0;
  std::string end;
  int status;
};

// Limits have to hold for the parts of a chunked body that are not data: trailers and chunk
// extensions. Each case must end in exactly one answer, a closed connection, little memory used
// and a dashboard that still serves others.
TEST_F(HostileRequestTest, FramingPastItsLimitsIsRefusedAndTheDashboardGoesOn) {
  const std::string chunked =
      head("POST /api/repos", {"Content-Type: application/json", "Transfer-Encoding: chunked"});
  // Sent after the HTTP/1.0 request that has a Transfer-Encoding, as a second request on the
  // connection. It must get no answer, although that request asked for keep-alive.
  const std::string identity = "GET /api/dashboard/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string old_head = fmt::format("POST /api/repos HTTP/1.0\r\nHost: {}\r\n"
                                           "Content-Type: application/json\r\n",
                                           m_dashboard.host());
  // The trailer line is 5 + 1018 + 2 = 1025 bytes, so 1024 of them come to just over 1 MiB while
  // no single line is long. The limit must therefore count the trailers together. Trailers past it
  // give 431, like a head, while extensions give 413. In the last case the Expect is ignored: the
  // first answer is the 200, with no interim 100 before it.
  const Flood cases[] = {
      {"64 KiB trailer value", chunked + "0\r\nX-T: ", std::string(0x10000, 'a'), 1, "\r\n\r\n",
       431},
      {"64 KiB trailer name", chunked + "0\r\n", std::string(0x10000, 'n'), 1, ": v\r\n\r\n", 431},
      {"1 MiB of trailers", chunked + "2\r\n{}\r\n0\r\n",
       fmt::format("X-T: {}\r\n", std::string(1018, 't')), 1024, "\r\n", 431},
      {"64 MiB of chunk extensions", chunked + "2;a=", std::string(0x10000, 'e'), 1024,
       "\r\n{}\r\n0\r\n\r\n", 413},
      {"HTTP/1.0 with Transfer-Encoding",
       old_head +
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       identity, 1, "", 400},
      {"HTTP/1.0 with Expect", old_head + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", "",
       0, "", 200},
  };
  for (const Flood& c : cases) {
    // Taken anew for each case, so growth left by an earlier case is not charged to this one.
    const std::size_t before = test::resident_kib();
    test::RawPeer peer(m_dashboard.port());
    ASSERT_TRUE(peer.send(c.start)) << c.name;
    // The server may close while the rest is still on its way.
    std::thread writer([&] {
      // A failed send ends the loop, as the peer has gone. Sending on its own thread lets the
      // answer be read meanwhile; on one thread, both sides could block with full socket buffers.
      for (std::size_t i = 0; i < c.repeat && peer.send(c.piece); ++i) {
      }
      (void)peer.send(c.end);
    });
    const auto answer = peer.read_answer(30s);
    // A status of 0 means that no further answer came. Reading again catches a second answer that
    // leftover bytes might have set off.
    const auto after = peer.read_answer(30s);
    const bool closed = peer.closed_within(30s);
    // The thread uses peer and c by reference, so it must end before either goes. No ASSERT may
    // stand between its start and this join: returning early would destroy a joinable thread,
    // which ends the whole program.
    writer.join();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(after.status, 0) << c.name << ": a second answer " << after.body;
    EXPECT_TRUE(closed) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(answer.header("Connection"), "close") << c.name;
    }
    // The dashboard runs inside the test's process, so its buffers count here. The allowance is 32
    // MiB, half of the 64 MiB of extensions, so a server that stored them would fail.
    EXPECT_LT(test::resident_kib(), before + 32 * 1024) << c.name;
    // Asked on a new connection, to show that only the refused one was lost.
    EXPECT_EQ(m_dashboard.get("/api/dashboard/identity").status, 200) << c.name;
  }
}

// A head sent as its request line, then `fields` in pieces of `piece` bytes with `pause`
// between them, then its end, while the answer is read.
struct HeadFlood {
  const char* name;
  std::string fields;
  // Also decides where fields are split: a size that does not match the field length makes a read
  // end in the middle of a field.
  std::size_t piece;
  std::chrono::milliseconds pause;
  bool trickle; // on the dashboard whose head deadline is short
  int status;   // 0: no answer, only the close
};

std::string repeated(std::string_view text, std::size_t times) {
  std::string all;
  // Reserved up front so that the 8 MiB text grows without repeated copies.
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// A head can be too large, have too many fields or come too slowly, and each has its own limit.
// The first case is 2,097,152 fields of 4 bytes; the second is only 400,000 bytes but 100,000
// fields, split across the 3-byte pieces.
TEST_F(HostileRequestTest, HeadsPastTheirLimitsAreRefusedWhateverTheirPaceAndHoldNoMemory) {
  // A second dashboard is used because a head deadline of 1 s could also cut off the large heads
  // on a slow machine and give no answer in place of the expected 431.
  const RunningDashboard short_head{m_temp.path() / "short", test::free_port(), 5s,
                                    testing::recording_routes(),
                                    ServerLimits{.idle = 300ms, .head = 1s}};
  // The trickled head is 40 pieces of 14 bytes with 200 ms between them, about 8 s in all. The
  // pauses stay under the idle limit of 300 ms, so only a deadline on the head as a whole can end
  // it, after about 1 s.
  const HeadFlood cases[] = {
      {"8 MiB head of 4-byte fields", repeated("a:\r\n", 2 * 1024 * 1024), 0x10000, 0ms, false,
       431},
      {"100,000 fields in pieces of 3 bytes", repeated("a:\r\n", 100000), 3, 0ms, false, 431},
      // Each piece comes sooner than an idle connection is closed.
      {"a head trickled past its deadline", repeated("X-Trickle: 1\r\n", 40), 14, 200ms, true, 0},
  };
  for (const HeadFlood& c : cases) {
    const RunningDashboard& dashboard = c.trickle ? short_head : m_dashboard;
    const std::size_t before = test::resident_kib();
    test::RawPeer peer(dashboard.port());
    // Started before the request line goes out, so the time measured cannot be shorter than the
    // server's own count.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send(
        fmt::format("GET /api/dashboard/identity HTTP/1.1\r\nHost: {}\r\n", dashboard.host())))
        << c.name;
    // The server may close while the rest is still on its way.
    std::thread writer([&] {
      const std::string_view fields = c.fields;
      // The last piece may be shorter, as substr stops at the end of the text. The bound is tested
      // before the send, so nothing is sent past it.
      for (std::size_t at = 0; at < fields.size() && peer.send(fields.substr(at, c.piece));
           at += c.piece) {
        if (c.pause > 0ms) {
          std::this_thread::sleep_for(c.pause);
        }
      }
      (void)peer.send("\r\n");
    });
    // The answer is read while the head is still being sent, because a refusal comes long before
    // the last piece.
    const auto answer = peer.read_answer(30s);
    const bool closed = peer.closed_within(30s);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, for the thread refers to peer and to the case.
    writer.join();
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_TRUE(closed) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(answer.header("Connection"), "close") << c.name;
    }
    // Shows which limit closed the connection: an idle close would come after about 300 ms, the
    // head deadline after 1 s. The 100 ms of slack allows for timers that differ a little.
    if (c.trickle) {
      EXPECT_GE(took, 900ms) << c.name;
    }
    EXPECT_LT(test::resident_kib(), before + 32 * 1024) << c.name;
    EXPECT_EQ(dashboard.get("/api/dashboard/identity").status, 200) << c.name;
  }
}

// A route whose handler holds its connection's thread until the test lets it go, as a server
// too busy to read would.
struct Stall {
  // These are static because a route's handler is a plain function with no object to carry state.
  // The mutex guards holding and released.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  // Only goes up, and released is not set back either, so the gate works once per process. A
  // second test that used it would find it already open.
  static inline std::size_t holding = 0;
  static inline bool released = false;

  // Counts itself in before it waits, so that the test can tell when the threads are taken. The
  // predicate is checked before sleeping, so a release that came earlier is not missed and a
  // spurious wake-up does not let it through.
  static Answer hold(const AppState&, const Request&) {
    std::unique_lock lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    return json_answer(json{{"held", true}});
  }
  static bool all_held(std::size_t count) {
    std::unique_lock lock(mutex);
    // Waits for the exact number and gives up after 30 s, so a stalled server fails the test
    // instead of hanging it.
    return changed.wait_for(lock, 30s, [count] { return holding == count; });
  }
  static void release() {
    const std::lock_guard lock(mutex);
    released = true;
    // Wakes all the handlers, since one condition variable serves both them and the waiting test.
    changed.notify_all();
  }
};

// With all threads held, the end of a late head sits in the socket past its deadline. When a
// thread is free again, the data is ready and the deadline has passed, and the deadline must win.
TEST(HostileConnectionTest, AHeadWhoseDeadlinePassedWhileTheServerWasBusyIsNotAnswered) {
  test::TempDir temp;
  std::vector<Route> routes(testing::recording_routes().begin(), testing::recording_routes().end());
  // Running at once keeps the handler on the connection's own thread, which is what blocks the
  // server. On another thread the server could still read the late head in time.
  routes.push_back(Route{.pattern = "/api/stall",
                         .method = Method::Get,
                         .handler = &Stall::hold,
                         .body = BodyKind::None,
                         .runs = Runs::AtOnce,
                         .shortcut = nullptr});
  // The idle limit of 10 s is far longer than the stall, so only the 1 s head deadline can close
  // the late connection.
  const RunningDashboard dashboard{temp.path() / "install", test::free_port(), 5s, routes,
                                   ServerLimits{.idle = 10s, .head = 1s}};
  const std::string identity =
      fmt::format("GET /api/dashboard/identity HTTP/1.1\r\nHost: {}\r\n", dashboard.host());
  // One connection on each of the server's threads.
  std::vector<std::unique_ptr<test::RawPeer>> busy;
  for (std::size_t i = 0; i < k_io_threads; ++i) {
    auto& peer = busy.emplace_back(std::make_unique<test::RawPeer>(dashboard.port()));
    ASSERT_TRUE(peer->send(identity + "\r\n"));
    // Waiting for the answer makes sure the connection has been taken up by the server before the
    // next one is opened.
    ASSERT_EQ(peer->read_answer(10s).status, 200);
  }
  // A whole request, then the start of the next head, whose deadline starts once the first
  // has been answered.
  test::RawPeer late(dashboard.port());
  // The text of identity has no blank line at its end, so the first copy is completed by the added
  // one and the second stays an unfinished head.
  ASSERT_TRUE(late.send(identity + "\r\n" + identity));
  ASSERT_EQ(late.read_answer(10s).status, 200);
  // Taken after the first answer has arrived, and thus after the server's deadline began to run,
  // so 1500 ms from here is surely past the 1 s limit.
  const auto head_started = std::chrono::steady_clock::now();
  for (auto& peer : busy) {
    ASSERT_TRUE(
        peer->send(fmt::format("GET /api/stall HTTP/1.1\r\nHost: {}\r\n\r\n", dashboard.host())));
  }
  // Must come before the rest of the head is sent: a thread still free would read it in time and
  // answer it properly.
  ASSERT_TRUE(Stall::all_held(busy.size()));
  // The rest of the head waits, whole, while the deadline passes.
  ASSERT_TRUE(late.send("X-Late: 1\r\n\r\n"));
  std::this_thread::sleep_until(head_started + 1500ms);
  Stall::release();
  for (auto& peer : busy) {
    // The held connections get their normal answers, as their heads were complete before the
    // stall.
    EXPECT_EQ(peer->read_answer(10s).status, 200);
  }
  const auto answer = late.read_answer(5s);
  EXPECT_EQ(answer.status, 0) << answer.body;
  EXPECT_TRUE(late.closed_within(5s));
}

// A handler that throws on the connection's own thread.
Answer throwing(const AppState&, const Request&) {
  // Not derived from what the handlers themselves return, so nothing but the connection's own
  // handling can stop it from ending the process.
  throw std::length_error("field value too large");
}

// An exception must cost only the connection it happened on. It gives no answer, just a close, and
// leaves one line in the log.
TEST(HostileConnectionTest, WhatAConnectionsWorkThrowsClosesThatConnectionAlone) {
  test::TempDir temp;
  std::vector<Route> routes(testing::recording_routes().begin(), testing::recording_routes().end());
  routes.push_back(Route{.pattern = "/api/throws",
                         .method = Method::Get,
                         .handler = &throwing,
                         .body = BodyKind::None,
                         .runs = Runs::AtOnce,
                         .shortcut = nullptr});
  RunningDashboard dashboard{temp.path() / "install", test::free_port(), 5s, routes};
  // Opened and used before the throw, so it is a connection the server already holds when the
  // exception happens, unlike the new one made for the identity request.
  test::RawPeer kept(dashboard.port());
  ASSERT_TRUE(kept.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(kept.read_answer(10s).status, 200);

  const auto thrown = dashboard.get("/api/throws");
  EXPECT_EQ(thrown.status, 0);
  EXPECT_EQ(dashboard.get("/api/dashboard/identity").status, 200);
  // The other connection is still served.
  ASSERT_TRUE(kept.send("GET /api/dashboard/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(kept.read_answer(10s).status, 200);
  const auto logged = dashboard.logged();
  // Exactly one line: the failure is reported once, and the ordinary requests around it log
  // nothing. It is an ASSERT because front on an empty list is undefined.
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_THAT(logged.front(), ::testing::HasSubstr("field value too large"));
}

// The Allow list is put together from the routes of the path, with HEAD added wherever GET is
// allowed. A target that is no API path, such as the host and port of a CONNECT, gets the GET and
// HEAD of the fallback. The query takes no part in the match, so /api/repos?x=1 lists the same
// methods as /api/repos.
TEST_F(HostileRequestTest, EveryMethodNotAllowedNamesTheMethodsAndConnectClosesTheConnection) {
  const std::string after = "GET /api/dashboard/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string request_line;
    std::string allow;
    // CONNECT closes because what follows it may be tunnel data and not a request, while the other
    // methods leave the connection usable.
    bool closes;
  } cases[] = {
      {"PATCH /api/repos", "GET, HEAD, POST", false},
      {"POST /api/dashboard/identity", "GET, HEAD", false},
      {"PUT /api/repos/r1", "GET, HEAD, DELETE", false},
      {"GET /api/setup/ides/codex", "POST, DELETE", false},
      {"OPTIONS /api/service/start", "POST", false},
      {"CONNECT 127.0.0.1:" + std::to_string(m_dashboard.port()), "GET, HEAD", true},
      {"CONNECT /api/status", "GET, HEAD", true},
      {"CONNECT /api/repos?x=1", "GET, HEAD, POST", true},
  };
  for (const auto& c : cases) {
    // A second request follows on the same connection: it is answered unless the first
    // closed it.
    const auto answer = test::raw_exchange(m_dashboard.port(), head(c.request_line, {}) + after);
    EXPECT_EQ(answer.status, 405) << c.request_line;
    EXPECT_EQ(answer.header("Allow"), c.allow) << c.request_line;
    // The product name occurs in the answer to the identity request, so finding it means the
    // second request was answered. It must be missing exactly when the first one closes the
    // connection.
    EXPECT_EQ(answer.body.find("lumetra-mcp-dashboard") == std::string::npos, c.closes)
        << c.request_line;
  }
}

// A port has to be plain digits, so a sign, a user part or a second host after a comma is refused
// even when the right port is in the text. Of several Sec-Fetch-Site lines, one foreign value is
// enough to refuse the request, whatever the others say.
TEST_F(HostileRequestTest, HostPortsAndFetchSitesThatAreNotTheDashboardsOwnAreRefused) {
  const std::string port = std::to_string(m_dashboard.port());
  const struct {
    std::vector<std::string> lines;
    std::string error; // empty when the request passes
  } cases[] = {
      {{"Host: localhost:abc@evil.example"}, "forbidden_host"},
      {{"Host: localhost:" + port + ", evil.example"}, "forbidden_host"},
      {{"Host: 127.0.0.1:+" + port}, "forbidden_host"},
      {{"Host: localhost:" + port}, ""},
      {{"Host: localhost"}, ""},
      {{"Host: 127.0.0.1:" + port, "Sec-Fetch-Site: same-site"}, "forbidden_origin"},
      {{"Host: 127.0.0.1:" + port, "Sec-Fetch-Site: cross-site"}, "forbidden_origin"},
      {{"Host: 127.0.0.1:" + port, "Sec-Fetch-Site: same-origin"}, ""},
      {{"Host: 127.0.0.1:" + port, "Sec-Fetch-Site: none"}, ""},
      {{"Host: 127.0.0.1:" + port, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: same-site"},
       "forbidden_origin"},
  };
  for (const auto& c : cases) {
    const auto answer = m_dashboard.send("GET", "/api/status", c.lines);
    const std::string what = ::testing::PrintToString(c.lines);
    if (c.error.empty()) {
      EXPECT_EQ(answer.status, 200) << what;
    } else {
      EXPECT_EQ(answer.status, 403) << what;
      EXPECT_EQ(json::parse(answer.body).value("error", ""), c.error) << what;
    }
  }
}

// The real handlers, with no runtime behind them: a request that got as far as registering
// would answer that the runtime cannot be reached.
class HostilePathTest : public test::TempDirTest {
protected:
  RunningDashboard m_dashboard{m_temp.path() / "install", test::free_port(), 2s};
};

// C functions end a path at the NUL, so "demo", NUL, "/no/such" would be looked up as the existing
// folder demo. The folder is created so that such a shortened lookup would succeed and the test
// would notice it.
TEST_F(HostilePathTest, APathHoldingNulNamesNoFolder) {
  const std::string folder = (m_temp.path() / "demo").string();
  std::filesystem::create_directories(folder);
  const auto info = m_dashboard.get("/api/path-info?path=" + folder + "%00/no/such");
  EXPECT_EQ(info.status, 400);
  EXPECT_EQ(json::parse(info.body).value("error", ""), "path_required");

  // The NUL is added as a string of length one, because a literal holding it would end there. In
  // the JSON it travels as an escape.
  const std::string given = folder + std::string(1, '\0') + "/../../etc";
  const auto added = m_dashboard.send(
      "POST", "/api/repos", {"Host: " + m_dashboard.host(), "Content-Type: application/json"},
      json{{"path", given}}.dump());
  EXPECT_EQ(added.status, 400);
  const json body = json::parse(added.body);
  EXPECT_EQ(body.value("error", ""), "path_not_found");
  // Compares the full length, NUL included, so the message must name the path as given and not a
  // shortened one.
  EXPECT_EQ(body.value("message", ""), "No such folder: " + given);

  // The same folder without the NUL is examined as usual.
  const auto plain = json::parse(m_dashboard.get("/api/path-info?path=" + folder).body);
  EXPECT_EQ(plain.value("directory", false), true);
}

// The rows fail at different stages, from reading the head and body through the guards to the
// handlers and the missing runtime, and all must give the same shape of answer: a JSON object with
// a code in "error" and text in "message".
TEST_F(HostilePathTest, EveryErrorAnswerCarriesAStableCodeAndAMessageForTheUser) {
  const std::string host = "Host: " + m_dashboard.host();
  const std::string json_type = "Content-Type: application/json";
  const struct {
    std::string method;
    std::string target;
    std::vector<std::string> lines;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/status", {"Host: evil.example"}, "", 403, "forbidden_host"},
      {"POST",
       "/api/service/stop",
       {host, "Origin: http://evil.example"},
       "",
       403,
       "forbidden_origin"},
      {"POST",
       "/api/repos",
       {host, "Content-Type: text/plain"},
       "{}",
       415,
       "unsupported_media_type"},
      {"POST", "/api/repos", {host, json_type}, "{", 400, "invalid_body"},
      {"POST", "/api/repos", {host, json_type}, "{}", 400, "path_required"},
      {"GET", "/api/path-info", {host}, "", 400, "path_required"},
      {"GET", "/api/path-info?path=/a&path=/b", {host}, "", 400, "invalid_query"},
      {"GET", "/api/path-info?path=//server/share", {host}, "", 400, "network_path"},
      {"GET", "/api/status", {host}, "", 503, "lumetra_unreachable"},
      {"GET",
       "/api/status",
       {host, "X-Fill: " + std::string(k_max_head_bytes, 'f')},
       "",
       431,
       "head_too_large"},
      {"POST",
       "/api/repos",
       {host, json_type, "Transfer-Encoding: gzip, chunked"},
       "",
       501,
       "unsupported_encoding"},
      {"POST",
       "/api/repos",
       {host, json_type, "Transfer-Encoding: identity"},
       "",
       400,
       "bad_request"},
  };
  for (const auto& c : cases) {
    const auto answer = m_dashboard.send(c.method, c.target, c.lines, c.body);
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << what;
    // Parsing without exceptions turns a bad body into a discarded value, which the next check
    // reports with its text.
    const json body = json::parse(answer.body, nullptr, false);
    // Must stop here on failure, because value throws on anything but an object.
    ASSERT_TRUE(body.is_object()) << what << ": " << answer.body;
    EXPECT_EQ(body.value("error", ""), c.error) << what;
    // Checked first because reading a missing key of a const object is undefined.
    ASSERT_TRUE(body.contains("message") && body["message"].is_string())
        << what << ": " << answer.body;
    EXPECT_FALSE(body["message"].get<std::string>().empty()) << what;
  }
}

// The dashboard runs in this process, so changes to the environment reach its handler. PATH is an
// empty folder, so no dialog program can be found, even on a machine that has one.
TEST_F(HostilePathTest, AFolderPickerThatCannotShowADialogSaysWhy) {
  test::ScopedEnv env;
  const std::filesystem::path empty_bin = m_temp.path() / "bin";
  std::filesystem::create_directories(empty_bin);
  env.set("PATH", empty_bin.string());
  env.unset("WAYLAND_DISPLAY");
  const struct {
    const char* display;
    const char* message;
  } cases[] = {
      {":99", "no folder dialog found (install zenity, kdialog or yad)"},
      {"", "no display for the folder dialog"},
  };
  // An empty DISPLAY counts as no display at all, and that is reported although no dialog program
  // exists either, so the display is checked first.
  for (const auto& c : cases) {
    env.set("DISPLAY", c.display);
    const auto answer =
        m_dashboard.send("POST", "/api/browse-folder", {"Host: " + m_dashboard.host()});
    EXPECT_EQ(answer.status, 500) << c.message;
    EXPECT_EQ(answer.body, (json{{"error", "picker_failed"}, {"message", c.message}}.dump()));
  }
}

} // namespace
} // namespace lumetra::dashboard
