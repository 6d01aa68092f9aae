// The autostart unit's text, checked by systemd itself: `systemd-analyze --user verify` loads
// units written for real executables under awkward paths, and the real `systemctl` (installing
// on the files alone) enables and disables the unit where the status looks for it.
#include "service/service_os.hpp"

#include "platform/path_search.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
namespace service_os = service::service_os;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The line of a unit text that starts with `key=`.
std::string unit_line(const std::string& text, std::string_view key) {
  const auto start = text.find(fmt::format("\n{}=", key));
  if (start == std::string::npos) {
    return {};
  }
  const auto end = text.find('\n', start + 1);
  return text.substr(start + 1, end - start - 1);
}

std::string exec_start_line(const std::string& text) {
  return unit_line(text, "ExecStart");
}

// The command of `executable` on `port` for the install folder `install_dir`.
service_os::UnitCommand command(const fs::path& executable, std::uint16_t port = 8585,
                                const fs::path& install_dir = "/home/ada/.lumetra-mcp") {
  return {.executable = executable, .port = port, .install_dir = install_dir};
}

TEST(SystemdUnitText, WholeUnitForAPlainPath) {
  EXPECT_THAT(service_os::unit_text(command("/home/ada/.local/bin/lumetra-mcp")),
              has_value("# Written by lumetra-mcp: starts the Lumetra MCP service when you log "
                        "in.\n"
                        "# `lumetra-mcp autostart disable` removes it.\n"
                        "[Unit]\n"
                        "Description=Lumetra MCP\n"
                        "\n"
                        "[Service]\n"
                        "Type=oneshot\n"
                        "RemainAfterExit=yes\n"
                        "Environment=\"LUMETRA_MCP_INSTALL_DIR=/home/ada/.lumetra-mcp\"\n"
                        "ExecStart=\"/home/ada/.local/bin/lumetra-mcp\" start --port 8585\n"
                        "\n"
                        "[Install]\n"
                        "WantedBy=default.target\n"));
}

TEST(SystemdUnitText, ExecStartQuotesAndEscapesThePath) {
  struct Case {
    std::string path;
    std::uint16_t port;
    std::string line;
  };
  const std::string shell = "ExecStart=/bin/sh -c 'exec \"$$0\" \"$$@\"' ";
  const std::vector<Case> cases = {
      {"/opt/lumetra/lumetra-mcp", 1, "ExecStart=\"/opt/lumetra/lumetra-mcp\" start --port 1"},
      {"/opt/my apps/50% off/lumetra-mcp", 8585,
       "ExecStart=\"/opt/my apps/50%% off/lumetra-mcp\" start --port 8585"},
      {"/opt/ünï cödé;#/lumetra-mcp", 65535,
       "ExecStart=\"/opt/ünï cödé;#/lumetra-mcp\" start --port 65535"},
      // systemd will not run these as the unit's program; the shell starts them instead.
      {"/opt/it's \"q\" 5%/lumetra-mcp", 8585,
       shell + "\"/opt/it's \\\"q\\\" 5%%/lumetra-mcp\" start --port 8585"},
      {"/opt/back\\slash/lumetra-mcp", 8585,
       shell + "\"/opt/back\\\\slash/lumetra-mcp\" start --port 8585"},
      {"/opt/$HOME/${X}/lumetra-mcp", 8585,
       shell + "\"/opt/$$HOME/$${X}/lumetra-mcp\" start --port 8585"},
      {"/opt/lumetra-mcp ", 8585, shell + "\"/opt/lumetra-mcp \" start --port 8585"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto text = service_os::unit_text(command(c.path, c.port));
    ASSERT_THAT(text, succeeded());
    EXPECT_EQ(exec_start_line(*text), c.line);
  }
}

// The install folder is one assignment in double quotes: systemd takes `\\` and `\"` as
// escapes there and `%` as a specifier, and expands no `$`.
TEST(SystemdUnitText, EnvironmentCarriesTheInstallFolder) {
  const struct {
    std::string folder;
    std::string line;
  } cases[] = {
      {"/srv/lumetra", "Environment=\"LUMETRA_MCP_INSTALL_DIR=/srv/lumetra\""},
      {"/srv/my install 50% %n",
       "Environment=\"LUMETRA_MCP_INSTALL_DIR=/srv/my install 50%% %%n\""},
      {"/srv/it's \"q\"/back\\slash",
       "Environment=\"LUMETRA_MCP_INSTALL_DIR=/srv/it's \\\"q\\\"/back\\\\slash\""},
      {"/srv/$HOME/${X}", "Environment=\"LUMETRA_MCP_INSTALL_DIR=/srv/$HOME/${X}\""},
      {"/srv/ünï cödé;#", "Environment=\"LUMETRA_MCP_INSTALL_DIR=/srv/ünï cödé;#\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto text = service_os::unit_text(command("/opt/lumetra-mcp", 8585, c.folder));
    ASSERT_THAT(text, succeeded());
    EXPECT_EQ(unit_line(*text, "Environment"), c.line);
  }
}

TEST(SystemdUnitText, RefusesPathsAUnitCannotCarry) {
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string control = "the path holds a line break or another control character, "
                              "which a systemd unit cannot carry";
  const std::vector<Case> cases = {
      {"/opt/line\nbreak/lumetra-mcp",
       "cannot register autostart for \"/opt/line\\nbreak/lumetra-mcp\": " + control},
      {"/opt/tab\there", "cannot register autostart for \"/opt/tab\\there\": " + control},
      {"/opt/cr\r", "cannot register autostart for \"/opt/cr\\r\": " + control},
      {"/opt/del\x7f", "cannot register autostart for \"/opt/del\\x7f\": " + control},
      {"/opt/bad\xff/lumetra-mcp",
       "cannot register autostart for \"/opt/bad\uFFFD/lumetra-mcp\": the path is not valid "
       "UTF-8, which a systemd unit cannot carry"},
      {"bin/lumetra-mcp",
       "cannot register autostart for \"bin/lumetra-mcp\": the path is not absolute"},
      {"", "cannot register autostart for \"\": the path is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(service_os::unit_text(command(c.path)), failed_with(c.error));
    // The same rule holds for the install folder, named as such.
    std::string folder_error = c.error;
    folder_error.insert(std::string("cannot register autostart for ").size(),
                        "the install folder ");
    EXPECT_THAT(service_os::unit_text(command("/opt/lumetra-mcp", 8585, c.path)),
                failed_with(folder_error));
  }
}

// The lines of verify's report that speak of our unit; the others are about units of the
// system that the verify loaded along (for `default.target`).
std::vector<std::string> lines_about_our_unit(const std::string& report) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < report.size();) {
    const std::size_t end = std::min(report.find('\n', start), report.size());
    if (const std::string line = report.substr(start, end - start);
        line.find("lumetra-mcp.service") != std::string::npos) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

// Runs `systemd-analyze --user verify` on unit files, in a private home and runtime folder.
class SystemdVerifyTest : public TempDirTest {
protected:
  void SetUp() override {
    const auto analyze = platform::find_program("systemd-analyze");
    if (!analyze) {
      GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): "
                   << analyze.error().display();
    }
    m_analyze = *analyze;
    fs::create_directories(m_temp.path() / "run");
    fs::permissions(m_temp.path() / "run", fs::perms::owner_all);
    // A unit that must load shows whether systemd-analyze can run here at all.
    const RunResult control = verify(write_unit("control", "/bin/true"));
    if (control.exit_code != 0) {
      GTEST_SKIP() << "systemd-analyze --user verify cannot run here (exit " << control.exit_code
                   << "): " << control.err;
    }
  }

  // A unit file "<name>/lumetra-mcp.service" whose ExecStart runs `program` as it is written.
  [[nodiscard]] fs::path write_unit(std::string_view name, std::string_view exec_start) const {
    return m_temp.write(fmt::format("units/{}/lumetra-mcp.service", name),
                        fmt::format("[Service]\nType=oneshot\nExecStart={} start\n", exec_start));
  }
  [[nodiscard]] RunResult verify(const fs::path& unit) const {
    return run_process(m_analyze, {.args = {"--user", "verify", unit.string()},
                                   .env = {{"HOME", (m_temp.path() / "home").string()},
                                           {"XDG_RUNTIME_DIR", (m_temp.path() / "run").string()}},
                                   .unset = {"XDG_CONFIG_HOME"},
                                   .timeout = std::chrono::seconds(60)});
  }
  // A program at `relative` under the temporary folder.
  [[nodiscard]] fs::path make_program(std::string_view relative) const {
    const fs::path program = m_temp.write(relative, "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  fs::path m_analyze;
};

TEST_F(SystemdVerifyTest, UnitsForAwkwardPathsLoadAndFindTheirProgram) {
  const std::vector<std::string> paths = {
      "my apps/50% off %n/lumetra-mcp",
      "Program Files/Lumetra 100% \"MCP\" %i/it's/lumetra mcp",
      "back\\slash/$HOME/${X}/lumetra-mcp",
      "ünïcödé/trailing /lumetra-mcp ",
  };
  int index = 0;
  for (const std::string& relative : paths) {
    SCOPED_TRACE(relative);
    const fs::path program = make_program(relative);
    const auto text = service_os::unit_text(command(program, 8585, program.parent_path()));
    ASSERT_THAT(text, succeeded());
    const fs::path unit = m_temp.write(fmt::format("units/{}/lumetra-mcp.service", index++), *text);
    const RunResult result = verify(unit);
    EXPECT_EQ(result.exit_code, 0) << *text << result.err;
    EXPECT_THAT(lines_about_our_unit(result.err), IsEmpty()) << *text;
  }
}

TEST_F(SystemdVerifyTest, VerifyCatchesAPathWrittenWrongly) {
  // The checks above have teeth: systemd-analyze looks for the program the unit names, so a
  // `%` left undoubled (here `%n`, the unit's name), or a missing program, fails.
  const fs::path program = make_program("50%n off/lumetra-mcp");
  const RunResult undoubled =
      verify(write_unit("undoubled", fmt::format("\"{}\"", program.string())));
  EXPECT_NE(undoubled.exit_code, 0);
  EXPECT_THAT(undoubled.err, HasSubstr("50lumetra-mcp.service off/lumetra-mcp is not executable"));
  const RunResult missing = verify(write_unit("missing", "\"/nonexistent dir/lumetra-mcp\""));
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_THAT(missing.err, HasSubstr("is not executable"));
  // And systemd refuses a quote in the unit's program outright, which is why such paths are
  // started through the shell.
  (void)make_program("q\"uote/lumetra-mcp");
  const RunResult quoted = verify(
      write_unit("quoted", fmt::format("\"{}/q\\\"uote/lumetra-mcp\"", m_temp.path().string())));
  EXPECT_NE(quoted.exit_code, 0);
  EXPECT_THAT(quoted.err, HasSubstr("special characters"));
}

// The real systemctl, made to install on the files alone (never through a service manager),
// enables the unit where `autostart_status` looks and disables it again.
class RealSystemctlTest : public TempDirTest {
protected:
  ScopedEnv m_env;
};

TEST_F(RealSystemctlTest, EnableAndDisableAgreeWithTheStatus) {
  if (!platform::find_program("systemctl")) {
    GTEST_SKIP() << "systemctl is not installed (Debian package systemd)";
  }
  const fs::path home = m_temp.path() / "home";
  m_env.set("HOME", home.string());
  m_env.unset("XDG_CONFIG_HOME");
  m_env.set("SYSTEMCTL_INSTALL_CLIENT_SIDE", "1");
  const fs::path program = m_temp.write("opt/lumetra mcp 100%/lumetra-mcp", "#!/bin/sh\n");

  ASSERT_THAT(
      service_os::enable(home, command(program, 9123, m_temp.path()), service_os::real_runner),
      succeeded());
  EXPECT_EQ(service_os::autostart_status(home).enabled, std::optional<bool>(true));
  EXPECT_EQ(service_os::autostart_status(home).port, std::optional<std::uint16_t>(9123));
  EXPECT_TRUE(
      fs::is_symlink(home / ".config/systemd/user/default.target.wants/lumetra-mcp.service"));

  EXPECT_THAT(service_os::disable(home, service_os::real_runner), has_value(true));
  EXPECT_EQ(service_os::autostart_status(home).enabled, std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(home / ".config/systemd/user/lumetra-mcp.service"));
  EXPECT_THAT(service_os::disable(home, service_os::real_runner), has_value(false));
}

} // namespace
} // namespace lumetra::test
