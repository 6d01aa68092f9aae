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

class HostileRequestTest : public test::TempDirTest {
protected:
  // A request head for `target` on the dashboard with `lines` after its Host.
  [[nodiscard]] std::string head(std::string_view request_line,
                                 const std::vector<std::string>& lines) const {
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

TEST_F(HostileRequestTest, BodiesNotFramedByAFinalChunkedAreRefusedAndNeverRunAsARequest) {
  const std::string smuggled(k_smuggled);
  const std::string length = fmt::format("Content-Length: {}", smuggled.size());
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string body;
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
    EXPECT_THAT(answer.body, ::testing::Not(::testing::HasSubstr("archive"))) << c.name;
    EXPECT_THAT(answer.body, ::testing::Not(::testing::HasSubstr("HTTP/1.1"))) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(answer.header("Connection"), "close") << c.name;
    }
  }
}

// A request whose framing holds more than any limit allows, sent as `start`, then `piece`
// `repeat` times, then `end`, while the answer is read.
struct Flood {
  const char* name;
  std::string start;
  std::string piece;
  std::size_t repeat = 0;
  std::string end;
  int status;
};

TEST_F(HostileRequestTest, FramingPastItsLimitsIsRefusedAndTheDashboardGoesOn) {
  const std::string chunked =
      head("POST /api/repos", {"Content-Type: application/json", "Transfer-Encoding: chunked"});
  const std::string identity = "GET /api/dashboard/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string old_head = fmt::format("POST /api/repos HTTP/1.0\r\nHost: {}\r\n"
                                           "Content-Type: application/json\r\n",
                                           m_dashboard.host());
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
    const std::size_t before = test::resident_kib();
    test::RawPeer peer(m_dashboard.port());
    ASSERT_TRUE(peer.send(c.start)) << c.name;
    // The server may close while the rest is still on its way.
    std::thread writer([&] {
      for (std::size_t i = 0; i < c.repeat && peer.send(c.piece); ++i) {
      }
      (void)peer.send(c.end);
    });
    const auto answer = peer.read_answer(30s);
    const auto after = peer.read_answer(30s);
    const bool closed = peer.closed_within(30s);
    writer.join();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(after.status, 0) << c.name << ": a second answer " << after.body;
    EXPECT_TRUE(closed) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(answer.header("Connection"), "close") << c.name;
    }
    EXPECT_LT(test::resident_kib(), before + 32 * 1024) << c.name;
    EXPECT_EQ(m_dashboard.get("/api/dashboard/identity").status, 200) << c.name;
  }
}

// A handler that throws on the connection's own thread.
Answer throwing(const AppState&, const Request&) {
  throw std::length_error("field value too large");
}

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
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_THAT(logged.front(), ::testing::HasSubstr("field value too large"));
}

TEST_F(HostileRequestTest, EveryMethodNotAllowedNamesTheMethodsAndConnectClosesTheConnection) {
  const std::string after = "GET /api/dashboard/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string request_line;
    std::string allow;
    bool closes;
  } cases[] = {
      {"PATCH /api/repos", "GET, HEAD, POST", false},
      {"POST /api/dashboard/identity", "GET, HEAD", false},
      {"GET /api/repos/r1", "DELETE", false},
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
    EXPECT_EQ(answer.body.find("lumetra-mcp-dashboard") == std::string::npos, c.closes)
        << c.request_line;
  }
}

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
      EXPECT_EQ(answer.body, (json{{"error", c.error}}.dump())) << what;
    }
  }
}

// The real handlers, with no runtime behind them: a request that got as far as registering
// would answer that the runtime cannot be reached.
class HostilePathTest : public test::TempDirTest {
protected:
  RunningDashboard m_dashboard{m_temp.path() / "install", test::free_port(), 2s};
};

TEST_F(HostilePathTest, APathHoldingNulNamesNoFolder) {
  const std::string folder = (m_temp.path() / "demo").string();
  std::filesystem::create_directories(folder);
  const auto info = m_dashboard.get("/api/path-info?path=" + folder + "%00/no/such");
  EXPECT_EQ(info.status, 400);
  EXPECT_EQ(info.body, R"({"error":"path_required"})");

  const std::string given = folder + std::string(1, '\0') + "/../../etc";
  const auto added = m_dashboard.send(
      "POST", "/api/repos", {"Host: " + m_dashboard.host(), "Content-Type: application/json"},
      json{{"path", given}}.dump());
  EXPECT_EQ(added.status, 400);
  const json body = json::parse(added.body);
  EXPECT_EQ(body.value("error", ""), "path_not_found");
  EXPECT_EQ(body.value("message", ""), "No such folder: " + given);

  // The same folder without the NUL is examined as usual.
  const auto plain = json::parse(m_dashboard.get("/api/path-info?path=" + folder).body);
  EXPECT_EQ(plain.value("directory", false), true);
}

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
  for (const auto& c : cases) {
    env.set("DISPLAY", c.display);
    const auto answer =
        m_dashboard.send("POST", "/api/browse-folder", {"Host: " + m_dashboard.host()});
    EXPECT_EQ(answer.status, 500) << c.message;
    EXPECT_EQ(answer.body,
              (json{{"error", "folder picker failed"}, {"message", c.message}}.dump()));
  }
}

} // namespace
} // namespace lumetra::dashboard
