// The client's choices about the way to the host: proxies, TLS verification, and a release
// host running as its own process.
#include "net/http_client.hpp"

#include "common/strings.hpp"
#include "platform/env.hpp"
#include "support/process.hpp"
#include "support/release_host.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>

namespace lumetra::net {
namespace {

using test::HostBehaviour;
using test::ReleaseHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Sets proxy variables for one test and puts the earlier environment back afterwards.
class ProxyEnvironment {
public:
  // Each variable is saved and then removed, so proxy settings of the machine that runs the tests
  // can't decide a result. Both spellings are covered, since either may be set.
  ProxyEnvironment() {
    for (const char* name : k_names) {
      m_saved[name] = platform::get_env(name);
      platform::unset_env(name);
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  ~ProxyEnvironment() {
    // A variable that was absent is removed again rather than set to an empty string, so the
    // environment ends as it began, even when a test leaves early through an ASSERT.
    for (const auto& [name, value] : m_saved) {
      if (value) {
        platform::set_env(name, *value);
      } else {
        platform::unset_env(name);
      }
    }
  }

private:
  static constexpr const char* k_names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                            "no_proxy",    "NO_PROXY"};
  // The value is nullopt for a variable that was not set, which differs from one set to empty
  // text.
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Member order matters: the environment is cleared before the two hosts start and restored after
// they are gone. Both hosts serve the same folder, and m_proxy acts as a proxy only because a test
// gives it a behaviour under a full URL.
class HttpProxyTest : public test::TempDirTest {
protected:
  ProxyEnvironment m_environment;
  ReleaseHost m_host{m_temp.path()};
  ReleaseHost m_proxy{m_temp.path()};
};

// A proxy gets the whole URL as the request target; the host logs it as the path.
TEST_F(HttpProxyTest, ProxyIsUsedForRemoteHostsOnlyAndNeverForLoopback) {
  // The body tells the route taken: the file on disk says "direct", while only the proxy's
  // behaviour for the remote URL says "proxied".
  m_temp.write("f", "direct");
  const std::string remote = "http://192.0.2.1/f"; // a documentation address, never reached
  m_proxy.set_behaviour(remote, HostBehaviour{.body = "proxied"});
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    bool proxied;
  };
  const std::string proxy = m_proxy.url();
  // The loopback cases set a proxy and still expect a direct request, also when the user's own
  // no_proxy doesn't name the host. The cases after them check that the user's exclusions still
  // hold for a remote host, in either spelling, as one entry of a list, and as a star with spaces
  // around it.
  const Case cases[] = {
      {"remote host", {{"http_proxy", proxy}}, remote, true},
      {"remote host, proxy for all", {{"all_proxy", proxy}}, remote, true},
      {"127.0.0.1", {{"http_proxy", proxy}}, m_host.url("/f"), false},
      {"localhost",
       {{"http_proxy", proxy}},
       fmt::format("http://localhost:{}/f", m_host.port()),
       false},
      {"::1", {{"http_proxy", proxy}}, fmt::format("http://[::1]:{}/f", m_host.port()), false},
      {"loopback, user's no_proxy",
       {{"http_proxy", proxy}, {"no_proxy", "example.com"}},
       m_host.url("/f"),
       false},
      {"user's no_proxy kept",
       {{"http_proxy", proxy}, {"no_proxy", "example.com,192.0.2.1"}},
       remote,
       false},
      {"user's NO_PROXY kept", {{"http_proxy", proxy}, {"NO_PROXY", "192.0.2.1"}}, remote, false},
      {"user's no_proxy *", {{"http_proxy", proxy}, {"no_proxy", " * "}}, remote, false},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.env) {
      platform::set_env(name, value);
    }
    // The proxy's log grows over the whole loop, so a case is judged by whether its own request
    // made it longer, not by whether it is empty.
    const std::size_t before = m_proxy.requests().size();
    const Result<HttpResponse> response =
        http_get(HttpRequest{.url = c.url, .connect_timeout = 1000ms});
    const bool proxied = m_proxy.requests().size() > before;
    EXPECT_EQ(proxied, c.proxied) << c.name;
    // The answer is checked for proxied requests and for URLs under the host's own url(). For the
    // rest, such as the remote host reached without a proxy, a failed request is acceptable and
    // only the missing proxy entry counts.
    if (c.proxied) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().display();
      EXPECT_EQ(response->body, "proxied") << c.name;
      EXPECT_EQ(m_proxy.requests().back().path, remote) << c.name;
    } else if (c.url.starts_with(m_host.url())) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().display();
      EXPECT_EQ(response->body, "direct") << c.name;
    }
    // Unsetting is enough because the fixture removed these names beforehand. A no_proxy left
    // behind would change the outcome of the next case.
    for (const auto& [name, value] : c.env) {
      platform::unset_env(name);
    }
  }
}

// The first hop is loopback and goes direct, the second is remote and needs the proxy. The test
// passes only if the choice is made again for the redirect's target, not once for the first URL.
TEST_F(HttpProxyTest, RedirectToARemoteHostGoesThroughTheProxy) {
  const std::string remote = "http://192.0.2.1/artifact";
  m_host.set_behaviour("/artifact", HostBehaviour{.redirect_to = remote});
  m_proxy.set_behaviour(remote, HostBehaviour{.body = "proxied"});
  platform::set_env("http_proxy", m_proxy.url());
  const Result<HttpResponse> response = http_get(HttpRequest{.url = m_host.url("/artifact")});
  platform::unset_env("http_proxy");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->body, "proxied");
}

// The program `name` as found on PATH, or none.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  const std::string path = platform::get_env("PATH").value_or("");
  for (const std::string_view folder : strings::split(path, ':')) {
    // Folders are tried in PATH order and the first executable match wins. Empty entries are
    // skipped, so ":/usr/bin" looks in /usr/bin alone and not in the current folder.
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// OpenSSL's command line makes a self-signed certificate for 127.0.0.1.
std::optional<ReleaseHost::Tls> make_self_signed(const test::TempDir& dir) {
  // Failures are recorded with ADD_FAILURE because ASSERT macros work only in functions that
  // return void. The caller's ASSERT_TRUE on the empty result is what ends the test.
  const std::optional<std::filesystem::path> openssl = find_program("openssl");
  if (!openssl) {
    ADD_FAILURE() << "openssl is not on PATH (scripts/bootstrap.sh installs it)";
    return std::nullopt;
  }
  ReleaseHost::Tls tls{dir.file("tls/cert.pem"), dir.file("tls/key.pem")};
  // The key is left without a passphrase, so nothing prompts for one. The address is listed as an
  // alternative name, so the certificate matches the host and the missing trust is what remains to
  // refuse.
  const test::RunResult made = test::run_process(
      *openssl, {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                          tls.private_key.string(), "-out", tls.certificate.string()}});
  if (made.exit_code != 0) {
    ADD_FAILURE() << "openssl req failed: " << made.err;
    return std::nullopt;
  }
  return tls;
}

class HttpsTest : public test::TempDirTest {};

TEST_F(HttpsTest, RefusesAServerWhoseCertificateIsNotTrusted) {
  const std::optional<ReleaseHost::Tls> tls = make_self_signed(m_temp);
  ASSERT_TRUE(tls);
  // The file exists, so a client that accepted the certificate would get a normal answer and fail
  // the test below.
  m_temp.write("manifest.json", "{}");
  const ReleaseHost host(m_temp.path(), *tls);
  ASSERT_THAT(host.url(), ::testing::StartsWith("https://"));
  const Result<HttpResponse> response =
      http_get(HttpRequest{.url = host.url("/manifest.json"), .https_only = true});
  ASSERT_FALSE(response) << "a self-signed certificate was accepted";
  EXPECT_THAT(response.error().display(), HasSubstr("certificate"));
  // An empty log shows that the client broke off during the TLS handshake, before it sent any
  // request.
  EXPECT_THAT(host.requests(), IsEmpty());
}

class ReleaseHostProcessTest : public test::TempDirTest {};

TEST_F(ReleaseHostProcessTest, ServesAFolderOnThePortItPrintsAndStopsOnTerm) {
  m_temp.write("manifests/1.2.3/manifest.json", "{\"v\":1}");
  test::BackgroundProcess host(test::helper_binary("release_host"),
                               {.args = {m_temp.path().string()}});
  // The port is known only once the child prints it, so this read must come before the request. It
  // gives up after 10 s if no line arrives.
  const std::optional<std::string> port = host.read_line(10s);
  ASSERT_TRUE(port) << "no port printed";
  const Result<HttpResponse> response = http_get(
      HttpRequest{.url = fmt::format("http://127.0.0.1:{}/manifests/1.2.3/manifest.json", *port)});
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"v\":1}");
  host.kill(SIGTERM);
  // Exit code 0 means that the program handled the signal and left normally.
  EXPECT_EQ(host.wait(10s), 0);
}

} // namespace
} // namespace lumetra::net
