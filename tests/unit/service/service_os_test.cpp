// The autostart's enable, status and disable and the runner of its commands, against a fake
// `systemctl` that is first on PATH in a temporary folder, logs its arguments and answers as
// each test tells it; real files in a temporary home folder.
#include "service/service_os.hpp"

#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
namespace service_os = service::service_os;
using service_os::AutostartKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Single quotes for a shell script; the temporary folders hold no apostrophe.
std::string sh_quoted(const fs::path& path) {
  return fmt::format("'{}'", path.string());
}

class FakeSystemctlTest : public TempDirTest {
protected:
  void SetUp() override {
    fs::create_directories(bin());
    // Only the fake: a real systemctl elsewhere on PATH must never be found.
    m_env.set("PATH", bin().string());
    m_env.set("HOME", home().string());
    m_env.unset("XDG_CONFIG_HOME");
  }

  [[nodiscard]] fs::path bin() const { return m_temp.path() / "bin"; }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path units() const { return home() / ".config/systemd/user"; }
  [[nodiscard]] fs::path unit_file() const { return units() / "lumetra-mcp.service"; }
  [[nodiscard]] fs::path wants_link() const {
    return units() / "default.target.wants/lumetra-mcp.service";
  }
  [[nodiscard]] fs::path log() const { return m_temp.path() / "systemctl.log"; }

  // Installs `systemctl`: it logs its arguments as one line "[arg][arg]...", then runs `body`
  // with the system's tools on its PATH.
  void install_systemctl(std::string_view body, fs::perms perms = fs::perms::owner_all) const {
    const fs::path script = m_temp.write(
        "bin/systemctl",
        fmt::format(
            "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> {0}\n"
            "echo >> {0}\n{1}\n",
            sh_quoted(log()), body));
    fs::permissions(script, perms);
  }
  // A `systemctl` that does on disk what the real one does for `--user enable` and `disable`,
  // and refuses to enable a unit whose file is missing.
  void install_working_systemctl() const {
    install_systemctl(fmt::format(
        "d={}\n"
        "case \"$2\" in\n"
        "enable)\n"
        "  [ -f \"$d/$3\" ] || {{ echo \"Unit file $3 does not exist.\" >&2; exit 1; }}\n"
        "  mkdir -p \"$d/default.target.wants\" && ln -sf \"$d/$3\" "
        "\"$d/default.target.wants/$3\"\n"
        "  echo \"Created symlink $d/default.target.wants/$3 -> $d/$3.\" >&2 ;;\n"
        "disable) rm -f \"$d/default.target.wants/$3\"; echo \"Removed $d/$3.\" >&2 ;;\n"
        "esac",
        sh_quoted(units())));
  }
  // The lines logged so far, each one call.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = read_text(log());
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  void clear_calls() const { fs::remove(log()); }
  [[nodiscard]] std::optional<bool> enabled() const {
    return service_os::autostart_status(home()).enabled;
  }

  ScopedEnv m_env;
};

constexpr std::string_view k_enable_call = "[--user][enable][lumetra-mcp.service]";
constexpr std::string_view k_disable_call = "[--user][disable][lumetra-mcp.service]";

// One step of the unit's life: an operation, what it gives, the systemctl calls it made,
// the status afterwards (enabled, and the port the unit starts on) and the ExecStart line of
// the unit file (empty: no unit file).
struct LifeStep {
  enum class Op { Status, Enable, Disable } op;
  std::uint16_t port = 0;       // for Enable
  std::optional<bool> disabled; // the result of Disable
  std::vector<std::string> calls;
  std::optional<bool> enabled;
  std::optional<std::uint16_t> unit_port;
  std::string exec_start;
};

// The command of `executable` on `port` for an install folder of the test.
service_os::UnitCommand unit_command(const fs::path& executable, std::uint16_t port) {
  return {.executable = executable, .port = port, .install_dir = "/srv/lumetra install"};
}

TEST_F(FakeSystemctlTest, EnableStatusAndDisableWalkThroughTheUnitsLife) {
  install_working_systemctl();
  const fs::path exe = m_temp.path() / "opt/lumetra-mcp";
  const auto line = [&](int port) {
    return fmt::format("ExecStart=\"{}\" start --port {}", exe.string(), port);
  };
  using Op = LifeStep::Op;
  const std::string enable_call(k_enable_call);
  const std::string disable_call(k_disable_call);
  const std::vector<LifeStep> steps = {
      {Op::Status, 0, std::nullopt, {}, false, std::nullopt, ""},
      {Op::Disable, 0, false, {}, false, std::nullopt, ""}, // nothing there: nothing is run
      // The unit is written before systemctl runs (the fake refuses a missing file).
      {Op::Enable, 8585, std::nullopt, {enable_call}, true, 8585, line(8585)},
      // Enabling again replaces the unit with the second port; nothing says it existed.
      {Op::Enable, 9001, std::nullopt, {enable_call}, true, 9001, line(9001)},
      {Op::Status, 0, std::nullopt, {}, true, 9001, line(9001)},
      {Op::Disable, 0, true, {disable_call}, false, std::nullopt, ""},
      {Op::Disable, 0, false, {}, false, std::nullopt, ""},
  };
  int index = 0;
  for (const LifeStep& step : steps) {
    SCOPED_TRACE(fmt::format("step {}", index++));
    clear_calls();
    switch (step.op) {
    case Op::Status: {
      const auto status = service_os::autostart_status(home());
      EXPECT_EQ(status.name, "lumetra-mcp");
      EXPECT_EQ(status.kind, AutostartKind::Systemd);
      break;
    }
    case Op::Enable:
      EXPECT_THAT(service_os::enable(home(), unit_command(exe, step.port), service_os::real_runner),
                  succeeded());
      break;
    case Op::Disable:
      EXPECT_THAT(service_os::disable(home(), service_os::real_runner), has_value(*step.disabled));
      break;
    }
    EXPECT_EQ(calls(), step.calls);
    EXPECT_EQ(enabled(), step.enabled);
    EXPECT_EQ(service_os::autostart_status(home()).port, step.unit_port);
    const std::string unit = read_text(unit_file());
    if (step.exec_start.empty()) {
      EXPECT_FALSE(fs::exists(unit_file()));
    } else {
      EXPECT_THAT(unit, HasSubstr("\n" + step.exec_start + "\n"));
    }
    // The atomic write leaves no temporary file beside the unit.
    if (fs::exists(units())) {
      for (const auto& entry : fs::directory_iterator(units())) {
        EXPECT_THAT(entry.path().filename().string(),
                    ::testing::AnyOf("default.target.wants", "lumetra-mcp.service"));
      }
    }
  }
}

TEST_F(FakeSystemctlTest, DisableRunsWhenOnlyTheUnitFileOrOnlyItsLinkIsLeft) {
  install_working_systemctl();
  // A unit file that was never enabled.
  m_temp.write("home/.config/systemd/user/lumetra-mcp.service", "[Service]\n");
  EXPECT_THAT(service_os::disable(home(), service_os::real_runner), has_value(true));
  EXPECT_THAT(calls(), ElementsAre(k_disable_call));
  EXPECT_FALSE(fs::exists(unit_file()));

  // A link whose unit file someone deleted: systemctl still removes the link.
  clear_calls();
  fs::create_directories(wants_link().parent_path());
  fs::create_symlink(unit_file(), wants_link());
  EXPECT_THAT(service_os::disable(home(), service_os::real_runner), has_value(true));
  EXPECT_THAT(calls(), ElementsAre(k_disable_call));
  EXPECT_FALSE(fs::is_symlink(wants_link()));
}

TEST_F(FakeSystemctlTest, RunnerErrorsReachTheCallerUnchanged) {
  const fs::path exe = m_temp.path() / "opt/lumetra-mcp";
  install_systemctl("echo 'Failed to connect to bus: No medium found' >&2; exit 1");
  EXPECT_THAT(service_os::enable(home(), unit_command(exe, 8585), service_os::real_runner),
              failed_with("`systemctl --user enable lumetra-mcp.service` failed: "
                          "Failed to connect to bus: No medium found"));
  // The unit stays written but not enabled, and a failed disable keeps it.
  EXPECT_TRUE(fs::exists(unit_file()));
  EXPECT_EQ(enabled(), std::optional<bool>(false));
  EXPECT_THAT(service_os::disable(home(), service_os::real_runner),
              failed_with("`systemctl --user disable lumetra-mcp.service` failed: "
                          "Failed to connect to bus: No medium found"));
  EXPECT_TRUE(fs::exists(unit_file()));

  // No systemctl at all: both fail to start the command.
  fs::remove(bin() / "systemctl");
  EXPECT_THAT(service_os::enable(home(), unit_command(exe, 8585), service_os::real_runner),
              failed_with("failed to run `systemctl --user enable lumetra-mcp.service`: "
                          "No such file or directory"));
  EXPECT_THAT(service_os::disable(home(), service_os::real_runner),
              failed_with("failed to run `systemctl --user disable lumetra-mcp.service`: "
                          "No such file or directory"));
}

TEST_F(FakeSystemctlTest, EnableRefusesAPathAUnitCannotCarryBeforeWritingOrRunning) {
  install_working_systemctl();
  EXPECT_THAT(service_os::enable(home(), unit_command("/opt/line\nbreak/lumetra-mcp", 8585),
                                 service_os::real_runner),
              failed_with(HasSubstr("line break")));
  EXPECT_FALSE(fs::exists(units()));
  EXPECT_THAT(calls(), IsEmpty());
}

// The runner, case by case: what the program does, and the runner's result.
struct RunnerCase {
  std::string name;
  std::string body; // the fake's script after its logging line; empty: no fake at all
  fs::perms perms = fs::perms::owner_all;
  std::optional<std::string> output; // success with this text
  std::string error;                 // else this error
};

TEST_F(FakeSystemctlTest, RealRunnerOutcomes) {
  const std::string command = "`systemctl --user enable lumetra-mcp.service`";
  const std::vector<RunnerCase> cases = {
      {"trimmed output", "printf '\\n  Created symlink a \\342\\206\\222 b.\\n\\n'; exit 0",
       fs::perms::owner_all, "Created symlink a \u2192 b.", ""},
      {"ill-formed output decoded", "printf 'ok \\377\\303(\\n'", fs::perms::owner_all,
       "ok \uFFFD\uFFFD(", ""},
      {"stderr then stdout", "echo out; echo 'err one' >&2; echo 'err two' >&2; exit 1",
       fs::perms::owner_all, std::nullopt, command + " failed: err one\nerr two\nout"},
      {"stdout only", "echo '  only out  '; exit 3", fs::perms::owner_all, std::nullopt,
       command + " failed: only out"},
      {"neither", "exit 1", fs::perms::owner_all, std::nullopt, command + " failed: unknown error"},
      {"white space only", "printf ' \\n\\t'; printf '\\n' >&2; exit 1", fs::perms::owner_all,
       std::nullopt, command + " failed: unknown error"},
      {"ill-formed stderr", "printf 'bad \\200 \\360\\237\\n' >&2; exit 1", fs::perms::owner_all,
       std::nullopt, command + " failed: bad \uFFFD \uFFFD"},
      {"killed by a signal", "kill -9 $$", fs::perms::owner_all, std::nullopt,
       command + " failed: unknown error"},
      {"not on PATH", "", fs::perms::owner_all, std::nullopt,
       "failed to run " + command + ": No such file or directory"},
      {"not executable", "exit 0", fs::perms::owner_read | fs::perms::owner_write, std::nullopt,
       "failed to run " + command + ": Permission denied"},
  };
  for (const RunnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin() / "systemctl");
    if (!c.body.empty()) {
      install_systemctl(c.body, c.perms);
    }
    const auto result =
        service_os::real_runner({"systemctl", "--user", "enable", "lumetra-mcp.service"});
    if (c.output) {
      EXPECT_THAT(result, has_value(*c.output));
    } else {
      EXPECT_THAT(result, failed_with(c.error));
    }
  }
}

TEST_F(FakeSystemctlTest, RealRunnerPassesEachWordAsOneArgument) {
  install_systemctl("echo done");
  EXPECT_THAT(service_os::real_runner({"systemctl", "two words", "", "\"quoted\" $HOME"}),
              has_value("done"));
  EXPECT_THAT(calls(), ElementsAre("[two words][][\"quoted\" $HOME]"));
  // A program named with its folder is run without a search.
  EXPECT_THAT(service_os::real_runner({(bin() / "systemctl").string()}), has_value("done"));
  // A bad interpreter is a start failure with the system's text.
  m_temp.write("bin/broken", "#!/nonexistent/interpreter\n");
  fs::permissions(bin() / "broken", fs::perms::owner_all);
  EXPECT_THAT(service_os::real_runner({"broken", "x"}),
              failed_with("failed to run `broken x`: No such file or directory"));
  EXPECT_THAT(service_os::real_runner({}), failed_with("no autostart command to run"));
}

class AutostartFoldersTest : public TempDirTest {
protected:
  ScopedEnv m_env;
};

TEST_F(AutostartFoldersTest, UnitFolderFollowsAnAbsoluteXdgConfigHomeElseTheHomeFolder) {
  struct Case {
    std::optional<std::string> xdg;
    fs::path home;
    std::optional<fs::path> folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/home/u", fs::path("/home/u/.config/systemd/user")},
      {"/srv/config", "/home/u", fs::path("/srv/config/systemd/user")},
      {"/srv/config", "relative", fs::path("/srv/config/systemd/user")},
      {"relative/config", "/home/u", fs::path("/home/u/.config/systemd/user")},
      {"", "/home/u", fs::path("/home/u/.config/systemd/user")},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, ".", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("XDG_CONFIG_HOME={} home={}", c.xdg.value_or("(unset)"), c.home.string()));
    if (c.xdg) {
      m_env.set("XDG_CONFIG_HOME", *c.xdg);
    } else {
      m_env.unset("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(service_os::unit_dir(c.home), c.folder);
  }
}

TEST_F(AutostartFoldersTest, StatusReadsTheLinkOnDiskAndSaysWhenItCannotTell) {
  m_env.unset("XDG_CONFIG_HOME");
  const fs::path home = m_temp.path();
  const fs::path wants = home / ".config/systemd/user/default.target.wants";
  const fs::path link = wants / "lumetra-mcp.service";
  fs::create_directories(wants);

  // A link that leads nowhere starts nothing: not enabled.
  fs::create_symlink(home / "gone.service", link);
  EXPECT_EQ(service_os::autostart_status(home).enabled, std::optional<bool>(false));
  // A link that loops cannot be followed: unknown.
  fs::remove(link);
  fs::create_symlink(link, link);
  EXPECT_EQ(service_os::autostart_status(home).enabled, std::nullopt);
  // No unit folder can be found for a relative home: unknown, with the name and kind kept.
  const auto relative = service_os::autostart_status("");
  EXPECT_EQ(relative.enabled, std::nullopt);
  EXPECT_EQ(relative.name, "lumetra-mcp");
  EXPECT_EQ(relative.kind, AutostartKind::Systemd);
  // Enable and disable name the reason instead of writing into the working folder.
  const auto runner = [](const std::vector<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "the runner must not run";
    return std::string();
  };
  EXPECT_THAT(service_os::enable("", unit_command("/opt/lumetra-mcp", 8585), runner),
              failed_with(HasSubstr("cannot find the systemd user unit folder")));
  EXPECT_THAT(service_os::disable("", runner),
              failed_with(HasSubstr("cannot find the systemd user unit folder")));
}

// The port of the status is the one on the unit's command line, read from the unit file.
TEST_F(AutostartFoldersTest, StatusReadsThePortOfTheUnitsCommandLine) {
  m_env.unset("XDG_CONFIG_HOME");
  const struct {
    std::string unit;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"[Service]\nExecStart=\"/opt/x\" start --port 9123\n", 9123},
      {"[Service]\nExecStart=/bin/sh -c 'exec \"$$0\" \"$$@\"' \"/opt/x\" start --port 1\n", 1},
      {"[Service]\r\nExecStart=\"/opt/x\" start --port 65535\r\n", 65535},
      {"[Service]\nExecStart=\"/opt/x\" start --port 65536\n", std::nullopt},
      {"[Service]\nExecStart=\"/opt/x\" start --port 0\n", std::nullopt},
      {"[Service]\nExecStart=\"/opt/x\" start --port 90x\n", std::nullopt},
      {"[Service]\nExecStart=\"/opt/x\" start\n", std::nullopt},
      {"[Service]\n# ExecStart=\"/opt/x\" start --port 9000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    m_temp.write(".config/systemd/user/lumetra-mcp.service", c.unit);
    EXPECT_EQ(service_os::autostart_status(m_temp.path()).port, c.port);
  }
}

TEST(AutostartKinds, TextNames) {
  EXPECT_EQ(service_os::autostart_kind_name(AutostartKind::Launchd), "Launchd");
  EXPECT_EQ(service_os::autostart_kind_name(AutostartKind::Systemd), "Systemd");
  EXPECT_EQ(service_os::autostart_kind_name(AutostartKind::Schtasks), "Schtasks");
  EXPECT_EQ(service_os::autostart_kind_name(AutostartKind::Unknown), "Unknown");
}

TEST(DefaultHomeDir, HomeThenTheUserDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path database_home = entry->pw_dir;
  struct Case {
    std::optional<std::string> home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/home/a", "/home/a"},
      {"", database_home}, // an empty value counts as unset
      {"\xff/not-utf8", database_home},
      {std::nullopt, database_home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("HOME={}", c.home.value_or("(unset)")));
    ScopedEnv env;
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    env.set("USERPROFILE", "/profile/b"); // a Windows variable, never read here
    EXPECT_EQ(service_os::default_home_dir(), c.expected);
  }
}

} // namespace
} // namespace lumetra::test
