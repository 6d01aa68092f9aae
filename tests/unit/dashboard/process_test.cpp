// The dashboard port rule and the identity probe against real servers on 127.0.0.1.
#include "dashboard/process.hpp"

#include "support/scoped_env.hpp"
#include "support/standin_runtime.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

namespace lumetra::dashboard {
namespace {

// A port passed by the caller wins over the variable, and 0 counts as a given port and not as a
// missing one. The default 8686 serves both an unset variable and one whose text is not accepted.
TEST(ResolveDashboardPort, GivenThenVariableThenDefault) {
  test::ScopedEnv env;
  env.unset("LUMETRA_DASHBOARD_PORT");
  EXPECT_EQ(resolve_dashboard_port(std::nullopt), 8686);
  EXPECT_EQ(resolve_dashboard_port(0), 0);
  EXPECT_EQ(resolve_dashboard_port(9000), 9000);
  // The whole text has to be a decimal number from 0 to 65535 with at most one leading plus.
  // "65535" passes, "65536" is one too many and gives 8686, and so does a space on either side.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"+8700", 8700}, {"8700", 8700},  {"0", 0},         {"", 8686},
      {"8700 ", 8686}, {" 8700", 8686}, {"-1", 8686},     {"65536", 8686},
      {"++1", 8686},   {"0x10", 8686},  {"65535", 65535}, {"\xff", 8686},
  };
  for (const auto& [value, port] : cases) {
    env.set("LUMETRA_DASHBOARD_PORT", value);
    EXPECT_EQ(resolve_dashboard_port(std::nullopt), port) << value;
    EXPECT_EQ(resolve_dashboard_port(1), 1) << value;
  }
}

// A server on 127.0.0.1 that answers the identity path with a fixed body.
class IdentityServer {
public:
  IdentityServer(std::string body, std::string type) {
    m_server.Get("/api/dashboard/identity",
                 [body, type](const httplib::Request&, httplib::Response& res) {
                   // The probe has to judge by the body, so the identity comes with an error
                   // status and still counts as ours.
                   res.status = 404;
                   res.set_content(body, type);
                 });
    // Binding comes before the thread, so the port is known here while the blocking listen runs
    // elsewhere.
    m_port = static_cast<std::uint16_t>(m_server.bind_to_any_port("127.0.0.1"));
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // Waiting also matters for the destructor: stop() has to find a running server, or join()
    // could wait forever.
    while (!m_server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~IdentityServer() {
    m_server.stop();
    m_thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
  httplib::Server m_server;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

TEST(ProbeIdentity, TellsOursFromForeignFromFree) {
  using Kind = DashboardProbe::Kind;
  struct Case {
    std::string body;
    std::string type;
    DashboardProbe expected;
  };
  // A pid that is missing, negative or no number becomes 0 without changing the kind. 4294967297
  // is 2^32 + 1 and is expected as 1, its low 32 bits.
  const Case cases[] = {
      {R"({"app":"lumetra-mcp-dashboard","pid":1234,"port":1,"version":"4.7.0"})",
       "application/json",
       {Kind::Ours, 1234}},
      {R"({"app":"lumetra-mcp-dashboard"})", "application/json", {Kind::Ours, 0}},
      {R"({"app":"lumetra-mcp-dashboard","pid":-5})", "application/json", {Kind::Ours, 0}},
      {R"({"app":"lumetra-mcp-dashboard","pid":"12"})", "text/plain", {Kind::Ours, 0}},
      {R"({"app":"lumetra-mcp-dashboard","pid":4294967297})", "application/json", {Kind::Ours, 1}},
      {R"({"app":"other","pid":1234})", "application/json", {Kind::Foreign, 0}},
      {R"(["lumetra-mcp-dashboard"])", "application/json", {Kind::Foreign, 0}},
      {"<html><body>hello</body></html>", "text/html", {Kind::Foreign, 0}},
  };
  for (const Case& c : cases) {
    IdentityServer server(c.body, c.type);
    EXPECT_EQ(probe_identity(server.port()), c.expected) << c.body;
  }
  EXPECT_EQ(probe_identity(test::free_port()), DashboardProbe{Kind::Free});
}

} // namespace
} // namespace lumetra::dashboard
