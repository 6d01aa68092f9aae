#include "support/private_install.hpp"

#include "support/process.hpp"
#include "support/standin_runtime.hpp"

#include "common/number.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

// The programs a private install runs: the service and the dashboard, a runtime as placed or
// as the stand-in it may start, and the shell of a release that is a script.
constexpr std::array<std::string_view, 5> k_install_programs{"lumetra-mcp", "lumetra_mcp",
                                                             "standin_runtime", "dash", "bash"};

// The pid in a pid file; none when the file is missing, is no regular file (a test may
// leave a FIFO or a device there) or holds no process id.
std::optional<platform::Pid> pid_in(const fs::path& file) {
  const auto text = platform::read_file(file, platform::k_max_number_file_bytes);
  if (!text) {
    return std::nullopt;
  }
  const auto pid = number::parse_decimal<std::uint32_t>(*text);
  if (!pid || !platform::is_pid_in_range(*pid)) {
    return std::nullopt;
  }
  return static_cast<platform::Pid>(*pid);
}

// True when process `pid` runs with `home` as its HOME, as everything the install starts
// does: ids are few and soon given again, and another test's service may have this one now.
bool runs_at_home(platform::Pid pid, const fs::path& home) {
  const std::string environment = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string wanted = "HOME=" + home.string();
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    if (std::string_view(environment).substr(at, end - at) == wanted) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Kills `pid` when it still runs one of the install's programs at its home. The handle is
// taken before the process is looked at, so a process that ended in between is the one the
// kill reaches, and it is gone already.
void end_if_ours(platform::Pid pid, const fs::path& home) {
  const auto handle = platform::ProcessHandle::open(pid);
  if (!handle) {
    return;
  }
  const auto name = platform::process_program_name(pid);
  if (!name || std::ranges::find(k_install_programs, *name) == k_install_programs.end() ||
      !runs_at_home(pid, home)) {
    return;
  }
  if (handle->kill()) {
    (void)handle->wait_for_end(std::chrono::seconds(10));
  }
}

} // namespace

Env PrivateInstall::env(const Env& extra) const {
  Env vars{{"HOME", home().string()},
           {"XDG_DATA_HOME", data_home().string()},
           {"LUMETRA_MCP_INSTALL_DIR", install().string()}};
  for (const auto& [name, value] : extra) {
    vars[name] = value;
  }
  return vars;
}

void PrivateInstallTest::TearDown() {
  end_remembered();
  TempDirTest::TearDown();
}

void PrivateInstallTest::end_remembered() {
  remember_service();
  if (const auto dashboard = pid_in(install() / "dashboard.pid")) {
    m_remembered.insert(*dashboard);
  }
  for (const platform::Pid pid : m_remembered) {
    end_if_ours(pid, home());
  }
}

fs::path PrivateInstallTest::events_file() const {
  return m_temp.path() / "events.jsonl";
}

fs::path PrivateInstallTest::faults_file() const {
  return m_temp.path() / "faults.json";
}

Env PrivateInstallTest::install_env(const Env& extra) const {
  return m_install.env(extra);
}

Env PrivateInstallTest::release_env(const Env& extra) const {
  Env vars = m_install.env({{"LUMETRA_MCP_BASE_URL", m_site.url()},
                            {"LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1"},
                            {"LUMETRA_MCP_AUTO_UPDATE", "0"},
                            {std::string(k_standin_events_env), events_file().string()},
                            {std::string(k_standin_faults_env), faults_file().string()}});
  for (const auto& [name, value] : extra) {
    vars[name] = value;
  }
  return vars;
}

std::optional<platform::Pid> PrivateInstallTest::service_pid() const {
  return pid_in(install() / "lumetra.pid");
}

void PrivateInstallTest::remember(platform::Pid pid) {
  m_remembered.insert(pid);
}

void PrivateInstallTest::remember_service() {
  if (const auto pid = service_pid()) {
    m_remembered.insert(*pid);
  }
  for (const auto& event : read_events(events_file())) {
    if (event.value("event", "") == "start" && event.contains("pid")) {
      m_remembered.insert(event.at("pid").get<platform::Pid>());
    }
  }
}

std::vector<int> PrivateInstallTest::remember_tree(int supervisor) {
  std::vector<int> tree = process_tree(supervisor);
  for (const auto& event : read_events(events_file())) {
    if (event.value("event", "") == "start") {
      tree.push_back(event.at("pid").get<int>());
    }
  }
  for (const int pid : tree) {
    remember(pid);
  }
  return tree;
}

} // namespace lumetra::test
