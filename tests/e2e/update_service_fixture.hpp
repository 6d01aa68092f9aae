#pragma once
// A `lumetra-mcp serve --http` run end to end on the stand-in runtime from a release site on
// 127.0.0.1, with its update worker checking every second: what the tests of the update
// worker and of activations share. Everything lives in the test's temporary folder.
#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"
#include "runtime/state_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::test {

class UpdateServiceTest : public PrivateInstallTest {
protected:
  using json = nlohmann::json;

  void SetUp() override { LUMETRA_SKIP_UNLESS_CAN_SIGN(); }

  RunOptions options(std::vector<std::string> args) const {
    using namespace std::chrono_literals;
    RunOptions options{
        .args = std::move(args),
        .env = release_env({{"LUMETRA_MCP_UPDATE_INTERVAL_SECONDS", "1"},
                            {"LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS", m_health_timeout},
                            {"LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS", "500"},
                            {"LUMETRA_MCP_TEST_RESTART_WINDOW_MS", m_restart_window_ms}}),
        .timeout = 60s,
        .stderr_file = stderr_file()};
    options.env.erase("LUMETRA_MCP_AUTO_UPDATE"); // the update worker is what these tests watch
    return options;
  }
  // `serve --http` on a free port, on release 1.0.0, once its worker found it up to date.
  std::unique_ptr<BackgroundProcess> serve_on_first_release() {
    using namespace std::chrono_literals;
    publish_standin(m_site, "1.0.0", {.sequence = 1});
    m_port = free_port();
    auto serve = std::make_unique<BackgroundProcess>(
        lumetra_binary(), options({"serve", "--http", "--port", std::to_string(m_port)}));
    EXPECT_TRUE(eventually([&] { return running_version() == "1.0.0"; }, 30s));
    EXPECT_TRUE(eventually([&] { return state().phase == runtime::UpdatePhase::UpToDate; }, 30s));
    return serve;
  }

  std::filesystem::path stderr_file() const { return m_temp.path() / "serve-stderr.txt"; }
  std::string notices() const { return read_text(stderr_file()); }
  // The notices once they hold `part`: serve prints a notice after it saves the state that a
  // test waits for, so a notice may trail the state by a moment.
  std::string notices_with(const std::string& part) const {
    (void)eventually([&] { return notices().find(part) != std::string::npos; },
                     std::chrono::seconds(30));
    return notices();
  }
  runtime::UpdateState state() const {
    auto loaded = runtime::StateStore(data() / "update").load();
    return loaded && *loaded ? **loaded : runtime::UpdateState::make_default();
  }
  // The version a ready runtime reports on the port; empty when none answers ready.
  std::string running_version() const {
    using namespace std::chrono_literals;
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.connect_timeout = 1s;
    request.stall_time = 2s;
    const auto response = net::http_get(request);
    if (!response || response->status != 200) {
      return "";
    }
    const json body = json::parse(response->body, nullptr, false);
    return body.is_object() && body.value("status", "") == "ready"
               ? body.value("runtime_version", "")
               : "";
  }
  // The stand-in's start events of release `version`, oldest first.
  std::vector<json> starts_of_release(const std::string& version) const {
    std::vector<json> starts;
    for (const json& event : read_events(events_file())) {
      if (event.value("event", "") == "start" &&
          event["env"].value("LUMETRA_MCP_VERSION", "") == version) {
        starts.push_back(event);
      }
    }
    return starts;
  }
  std::size_t starts_of(const std::string& version) const {
    return starts_of_release(version).size();
  }
  std::size_t manifest_requests() {
    const auto paths = m_site.host().paths();
    return static_cast<std::size_t>(std::ranges::count(paths, ReleaseSite::path("manifest.json")));
  }
  // Waits until the worker has fetched the manifest `n` more times.
  bool more_checks(std::size_t n) {
    const std::size_t before = manifest_requests();
    return eventually([&] { return manifest_requests() >= before + n; }, std::chrono::seconds(30));
  }
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  std::uint16_t m_port = 0;
  std::string m_health_timeout = "10";
  // The supervisor's restart window, and so a committed release's probation: short, so that a
  // healthy release becomes the known good one within the tests' waits.
  std::string m_restart_window_ms = "3000";
};

} // namespace lumetra::test
