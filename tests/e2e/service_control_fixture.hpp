#pragma once
// What the end-to-end tests of `start`, `status`, `restart` and `stop` share: a private
// install whose release site publishes the stand-in runtime as this launcher's version, the
// built binary run against it on a port of the test's own, and the pids it started remembered
// so that the teardown ends them.
#include "net/http_client.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/manifest_signer.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace lumetra::test {

inline const std::string k_first_run = "First-run download: the runtime will be unpacked on first "
                                       "launch.\nThis may take up to 60 seconds. Hang tight…\n";

// The supervisors of this test's install that run now: processes of ours running a
// supervisor's command line with the install's folder, without the keepers below them.
inline std::set<platform::Pid> supervisors_of(const std::filesystem::path& install) {
  const std::string marker = "LUMETRA_MCP_INSTALL_DIR=" + install.string();
  std::set<platform::Pid> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<platform::Pid>(std::stol(name));
    if (platform::process_program_name(pid) != "lumetra-mcp") {
      continue;
    }
    const auto variables = platform::read_file(entry.path() / "environ", 1 << 20);
    if (variables && variables->find(marker + '\0') != std::string::npos) {
      found.insert(pid);
    }
  }
  std::set<platform::Pid> supervisors;
  for (const platform::Pid pid : found) {
    const auto handle = platform::ProcessHandle::open(pid);
    const auto parent = handle ? handle->parent() : std::nullopt;
    const auto args = handle ? handle->arguments() : std::nullopt;
    const bool supervisor =
        args && !args->empty() && ((*args)[0] == "serve" || (*args)[0][0] == '-');
    if (supervisor && !(parent && found.contains(*parent))) {
      supervisors.insert(pid);
    }
  }
  return supervisors;
}

class ServiceControlTest : public PrivateInstallTest {
protected:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    // The stand-in reports the version it was published as: this launcher's own.
    publish_standin(m_site, "4.7.0");
  }

  RunOptions options(std::vector<std::string> args) const {
    return {.args = std::move(args),
            .env = release_env({{"LUMETRA_PORT", std::to_string(m_port)}}),
            .timeout = std::chrono::seconds(90)};
  }
  RunResult run(std::vector<std::string> args) { return run(options(std::move(args))); }
  RunResult run(const RunOptions& options) {
    RunResult result = run_lumetra(options);
    remember_service();
    return result;
  }
  std::size_t runtime_starts() const {
    std::size_t starts = 0;
    for (const auto& event : read_events(events_file())) {
      starts += event.value("event", "") == "start" ? 1U : 0U;
    }
    return starts;
  }

  std::filesystem::path empty_folder() const {
    const std::filesystem::path folder = m_temp.path() / "empty";
    std::filesystem::create_directories(folder);
    return folder;
  }
  std::filesystem::path burrito() const { return data() / "burrito"; }
  bool healthy() const {
    net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/healthz", m_port)};
    request.deadline = std::chrono::seconds(2);
    const auto response = net::http_get(request);
    return response && response->status == 200;
  }
  static bool is_service(platform::Pid pid) {
    return platform::process_program_name(pid) == "lumetra-mcp";
  }
  std::string running_line(platform::Pid pid) const {
    return fmt::format("✔ Lumetra MCP is running — PID {}  endpoint: http://127.0.0.1:{}\n", pid,
                       m_port);
  }
  std::string starting_line() const {
    return fmt::format("… Starting Lumetra MCP on port {}…\n", m_port);
  }

  std::uint16_t m_port = free_port();
};

} // namespace lumetra::test
