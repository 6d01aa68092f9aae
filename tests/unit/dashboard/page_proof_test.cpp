// The page's proof of where it comes from: served over real sockets to a client of this user
// with the window's nonce, and to nobody else.
#include "running_dashboard.hpp"

#include "dashboard/ui_assets.hpp"
#include "net/page_proof.hpp"
#include "platform/process.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lumetra::dashboard {
namespace {

using testing::RunningDashboard;

const std::string k_key(64, 'c');
const std::string k_nonce = "0123456789abcdef0123456789abcdef";

std::string index_page() {
  return std::string(UiAssets::get("index.html")->bytes);
}

std::string proven_page(std::string_view nonce) {
  std::string page = index_page();
  page.insert(page.find("<head>") + 6,
              fmt::format(R"(<meta name="lumetra-page-proof" content="{}">)",
                          net::page_proof::proof_of(k_key, nonce)));
  return page;
}

class PageProofTest : public test::TempDirTest {
protected:
  RunningDashboard m_dashboard{
      m_temp.path() / "install",   test::free_port(), std::chrono::seconds(5),
      testing::recording_routes(), ServerLimits{},    k_key};
};

TEST_F(PageProofTest, APageAskedForWithOneNonceCarriesItsProof) {
  const std::string host = "Host: " + m_dashboard.host();
  const std::string nonce = "X-Lumetra-Nonce: " + k_nonce;
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"the page", "/", {host, nonce}, true},
      {"a place in the page", "/settings?x=1", {host, nonce}, true},
      {"the header in another case", "/", {host, "x-lumetra-nonce: " + k_nonce}, true},
      {"no nonce", "/", {host}, false},
      {"two nonces", "/", {host, nonce, nonce}, false},
      {"a nonce that is no token", "/", {host, "X-Lumetra-Nonce: nonce"}, false},
      {"a nonce in upper case",
       "/",
       {host, "X-Lumetra-Nonce: 0123456789ABCDEF0123456789ABCDEF"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = m_dashboard.send("GET", c.target, c.headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html");
    EXPECT_EQ(answer.body, c.proven ? proven_page(k_nonce) : index_page());
    // A proven page is this connection's alone: no cache keeps it.
    EXPECT_EQ(answer.header("Cache-Control").value_or(""), c.proven ? "no-store" : "");
  }
}

TEST_F(PageProofTest, NothingButThePageCarriesAProof) {
  const std::vector<std::string> headers = {"Host: " + m_dashboard.host(),
                                            "X-Lumetra-Nonce: " + k_nonce};
  const auto script = m_dashboard.send("GET", "/app.js", headers);
  EXPECT_EQ(script.body, std::string(UiAssets::get("app.js")->bytes));
  const auto identity = m_dashboard.send("GET", "/api/dashboard/identity", headers);
  EXPECT_EQ(identity.body, fmt::format(R"({{"app":"lumetra-mcp-dashboard","pid":4242,"port":{},)"
                                       R"("version":"4.7.0"}})",
                                       m_dashboard.port()));
}

// A client that asks for the page with the window's nonce and writes the body it got; as the
// nobody account when argv[3] is "other".
constexpr std::string_view k_client = R"(
import os, socket, sys
if sys.argv[3] == "other":
    os.setgid(65534)
    os.setuid(65534)
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lumetra-Nonce: %s\r\n"
           "Connection: close\r\n\r\n" % sys.argv[2]).encode())
answer = b""
while True:
    got = s.recv(65536)
    if not got:
        break
    answer += got
sys.stdout.buffer.write(answer.split(b"\r\n\r\n", 1)[1])
)";

TEST_F(PageProofTest, AnotherUsersClientGetsNoProofOfTheNonceItHandsOn) {
  // Another user's server that took the port from our dashboard can hand the window's nonce on
  // to our dashboard once it is back: it must get no proof of it, nor the page.
  if (platform::current_user_id() != 0) {
    GTEST_SKIP() << "switching to another user needs root";
  }
  for (const auto& [who, page] :
       {std::pair{"self", proven_page(k_nonce)},
        std::pair{"other", std::string(R"({"error":"forbidden_user","message":"The dashboard )"
                                       R"(answers only programs of the user it runs for."})")}}) {
    SCOPED_TRACE(who);
    test::RunOptions options;
    options.args = {"-c", std::string(k_client), std::to_string(m_dashboard.port()), k_nonce, who};
    const test::RunResult result = test::run_process("/usr/bin/python3", options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, page);
  }
}

TEST(PageProof, NoKeyOrAClientThatIsNotOursGetsThePlainPage) {
  const test::TempDir temp;
  AppState state = AppState::make(temp.path() / "install", 1, test::free_port(), test::free_port());
  const IncomingRequest request{.method = "GET",
                                .target = "/",
                                .headers = {{"Host", "127.0.0.1"}, {"X-Lumetra-Nonce", k_nonce}},
                                .from_this_user = false};
  const auto plain = [](const Reply& reply) {
    const auto* embedded = std::get_if<EmbeddedAnswer>(&reply);
    return embedded != nullptr && embedded->body == index_page();
  };
  // A client that the kernel does not name as this user's.
  state.page_key = k_key;
  EXPECT_TRUE(plain(page_answer(state, request)));
  // Without a key, a page proves nothing, whoever asks.
  state.page_key.clear();
  IncomingRequest own = request;
  own.from_this_user = true;
  EXPECT_TRUE(plain(page_answer(state, own)));
}

} // namespace
} // namespace lumetra::dashboard
