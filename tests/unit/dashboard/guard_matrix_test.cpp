// The guards as a matrix over real sockets: Host x Origin x Sec-Fetch-Site x method x
// content type, over every route of the table and the fallback.
#include "running_dashboard.hpp"

#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;
using testing::RunningDashboard;

// One request to send in the matrix, with the two facts that decide which guards apply. With api
// set, a foreign Sec-Fetch-Site is refused for any method; with json_body set, the content type
// has to be JSON.
struct Target {
  std::string method;
  std::string path;
  bool api = true;
  bool json_body = false;
};

// Every route with its own method, a wrong method on an API path, and the fallback.
std::vector<Target> targets() {
  std::vector<Target> all;
  for (const Route& route : route_table()) {
    std::string path(route.pattern);
    // A pattern's placeholder needs a real segment to match, so /api/repos/:id becomes
    // /api/repos/r1. Only the first one is filled in.
    if (const auto id = path.find(":id"); id != std::string::npos) {
      path.replace(id, 3, "r1");
    }
    const char* method = route.method == Method::Get    ? "GET"
                         : route.method == Method::Post ? "POST"
                         : route.method == Method::Put  ? "PUT"
                                                        : "DELETE";
    all.push_back({method, path, true, route.body == BodyKind::Json});
  }
  // PATCH is not among the methods that unsafe names, so a foreign Origin alone does not refuse
  // it, but a foreign Sec-Fetch-Site does because the path is under the API.
  all.push_back({"PATCH", "/api/status", true, false});
  all.push_back({"GET", "/", false, false});
  all.push_back({"POST", "/settings", false, false});
  all.push_back({"DELETE", "/app.js", false, false});
  return all;
}

// Methods for which a foreign Origin or fetch site is refused on any path, even outside the API.
bool unsafe(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

// The dashboard is built from m_temp, which works because the base class is constructed before
// this member. The recording routes stand in for the real handlers, so thousands of requests start
// no real work.
class GuardMatrixTest : public test::TempDirTest {
protected:
  RunningDashboard m_dashboard{m_temp.path() / "install", test::free_port(),
                               std::chrono::seconds(5), testing::recording_routes()};
};

// Each request's expected status is worked out here from the same rules the guards keep, then
// compared with what came back over the socket.
TEST_F(GuardMatrixTest, EveryCombinationGetsItsStatus) {
  const std::string port = std::to_string(m_dashboard.port());
  struct HostCase {
    std::vector<std::string> lines;
    bool passes;
  };
  const HostCase hosts[] = {
      {{"Host: 127.0.0.1:" + port}, true},
      {{"Host: localhost:" + port}, true},
      {{"Host: LOCALHOST"}, true},
      {{"Host: 127.0.0.1"}, true},
      {{"Host: 127.0.0.1.example:" + port}, false},
      {{"Host: 0.0.0.0:" + port}, false},
      {{"Host: evil.example"}, false},
      {{"Host: [::1]:" + port}, false},
      {{}, false},
      {{"Host: 127.0.0.1:" + port, "Host: 127.0.0.1:" + port}, false},
      {{"Host: localhost:" + port, "Host: evil.example"}, false},
      {{"Host: localhost\xC2\xA0:" + port}, false},
      {{"Host: localhost:abc@evil.example"}, false},
  };
  struct OriginCase {
    std::optional<std::string> line;
    bool own;
  };
  const OriginCase origins[] = {
      {std::nullopt, true},
      {"Origin: http://127.0.0.1:" + port, true},
      {"Origin: http://localhost:" + port, true},
      {"Origin: http://evil.example", false},
      {"Origin: http://127.0.0.1:1", false},
      {"Origin: null", false},
  };
  const std::optional<std::string> fetch_sites[] = {std::nullopt, "same-origin", "same-site",
                                                    "cross-site"};
  const std::string content_types[] = {"application/json", "text/plain"};

  // What each target answers when every guard lets it through.
  std::map<std::string, int> reached;
  // Taken first and with nothing to object to, so that a wrong method's own status, for example,
  // is measured and not assumed. Method and path joined make the key, as a path can occur under
  // several methods.
  for (const Target& t : targets()) {
    std::vector<std::string> lines{"Host: 127.0.0.1:" + port, "Content-Type: application/json"};
    reached[t.method + t.path] = m_dashboard.send(t.method, t.path, lines, "{}").status;
  }

  int requests = 0;
  for (const Target& t : targets()) {
    for (const HostCase& host : hosts) {
      for (const OriginCase& origin : origins) {
        for (const auto& site : fetch_sites) {
          for (const std::string& type : content_types) {
            std::vector<std::string> lines = host.lines;
            if (origin.line) {
              lines.push_back(*origin.line);
            }
            if (site) {
              lines.push_back("Sec-Fetch-Site: " + *site);
            }
            lines.push_back("Content-Type: " + type);
            const auto answer = m_dashboard.send(t.method, t.path, lines, "{}");
            ++requests;

            // A page on another port of this machine is same-site: as foreign as any other.
            const bool cross_site = site == "cross-site" || site == "same-site";
            // The order of the branches is the order of the guards. A POST with a foreign Host, a
            // foreign Origin and text/plain must report forbidden_host, not the origin and not
            // 415. A cross-site GET of / passes, because it is neither unsafe nor under the API,
            // so links from other pages still open the dashboard.
            int status = reached.at(t.method + t.path);
            std::string error;
            if (!host.passes) {
              status = 403;
              error = "forbidden_host";
            } else if ((unsafe(t.method) && (!origin.own || cross_site)) || (t.api && cross_site)) {
              status = 403;
              error = "forbidden_origin";
            } else if (t.json_body && type != "application/json") {
              status = 415;
            }
            const std::string what =
                fmt::format("{} {} host={} origin={} site={} type={}", t.method, t.path,
                            ::testing::PrintToString(host.lines), origin.line.value_or("-"),
                            site.value_or("-"), type);
            // Stops at the first wrong status, because one broken guard would otherwise report
            // hundreds of combinations.
            ASSERT_EQ(answer.status, status) << what;
            if (!error.empty()) {
              EXPECT_EQ(json::parse(answer.body).value("error", ""), error) << what;
            }
            // Expected on refusals as well as on normal answers.
            EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << what;
          }
        }
      }
    }
  }
  // Guards against a matrix that has quietly shrunk. One target makes 13 hosts x 6 origins x 4
  // sites x 2 types = 624 requests, so at least nine targets are needed to pass 5000, and four of
  // them do not come from the route table.
  EXPECT_GT(requests, 5000);
}

} // namespace
} // namespace lumetra::dashboard
