#pragma once
// A private install of the built lumetra-mcp for tests that run it as a user would: its
// folders below one root, the variables that point the program at them and at a release
// site on 127.0.0.1, and the clean-up of the processes it left running.
//
//   class ServiceTest : public PrivateInstallTest {};
//   TEST_F(ServiceTest, Starts) {
//     publish_standin(m_site, "4.7.0");
//     const RunResult started = run_lumetra({.args = {"start"}, .env = release_env()});
//     remember_service(); // ended after the test, whatever it asserted
//   }

#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

#include "platform/process.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumetra::test {

using Env = std::map<std::string, std::string>;

// The folders of one private install below `root`: the home (`home/`), the data folder
// (`data/`, XDG_DATA_HOME, with the program's own `data/lumetra-mcp`) and the install folder
// (`install/`, the service's pid, port and log files). Nothing is created.
class PrivateInstall {
public:
  explicit PrivateInstall(std::filesystem::path root) : m_root(std::move(root)) {}

  [[nodiscard]] std::filesystem::path home() const { return m_root / "home"; }
  [[nodiscard]] std::filesystem::path data_home() const { return m_root / "data"; }
  [[nodiscard]] std::filesystem::path data() const { return data_home() / "lumetra-mcp"; }
  [[nodiscard]] std::filesystem::path install() const { return m_root / "install"; }
  // HOME, XDG_DATA_HOME and LUMETRA_MCP_INSTALL_DIR naming these folders, with `extra` over
  // them.
  [[nodiscard]] Env env(const Env& extra = {}) const;

private:
  std::filesystem::path m_root;
};

// A fixture with a private install in the test's temporary folder and a release site there
// (`site/`). The service and dashboard recorded in the install folder, the runtimes the
// stand-in's event log names and every process given to `remember` are ended after the test
// (SIGKILL through a process handle) while they still run a program of the install (the
// service, a runtime, a release's shell) with its home as HOME, so that a process that took
// such an id since, another test's service too, is left alone.
class PrivateInstallTest : public TempDirTest {
protected:
  void TearDown() override;

  [[nodiscard]] std::filesystem::path home() const { return m_install.home(); }
  [[nodiscard]] std::filesystem::path data() const { return m_install.data(); }
  [[nodiscard]] std::filesystem::path install() const { return m_install.install(); }
  // The stand-in runtime's event log and fault file (see standin_runtime.hpp).
  [[nodiscard]] std::filesystem::path events_file() const;
  [[nodiscard]] std::filesystem::path faults_file() const;

  // The install's folders (PrivateInstall::env) with `extra` over them.
  [[nodiscard]] Env install_env(const Env& extra = {}) const;
  // The install's folders and its release channel: LUMETRA_MCP_BASE_URL on the site,
  // LUMETRA_MCP_ALLOW_INSECURE_UPDATES (the site speaks plain HTTP), LUMETRA_MCP_AUTO_UPDATE
  // "0" (the service runs no update worker; the worker's own tests take it out) and the
  // stand-in's event log and fault file; `extra` over them.
  [[nodiscard]] Env release_env(const Env& extra = {}) const;

  // The service's pid from its pid file in the install folder, when it is a process id.
  [[nodiscard]] std::optional<platform::Pid> service_pid() const;
  // Remembers `pid` to be ended after the test.
  void remember(platform::Pid pid);
  // Remembers the service of the pid file and every runtime the event log saw start, now:
  // a later start replaces the pid file.
  void remember_service();
  // The tree of `supervisor` as /proc shows it now (it and every process below it) and every
  // runtime the event log saw start (a daemon may have left the tree), each remembered.
  [[nodiscard]] std::vector<int> remember_tree(int supervisor);
  // Ends what the test left running, as described above (TearDown calls it).
  void end_remembered();

  PrivateInstall m_install{m_temp.path()};
  ReleaseSite m_site{m_temp.path() / "site"};

private:
  std::set<platform::Pid> m_remembered;
};

} // namespace lumetra::test
