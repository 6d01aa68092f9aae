// Requests written to confuse the dashboard, over real sockets: bodies framed so that their
// bytes could run as a request of their own, paths that a NUL would shorten, Host ports that
// are no ports, CONNECT, foreign pages on this machine, and a folder picker with nothing to
// show a dialog with.
#include "running_dashboard.hpp"

#include "support/scoped_env.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
