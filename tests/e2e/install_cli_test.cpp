// `install`, `install --quiet` and the bare invocation end to end: the built binary on a
// pseudo-terminal with typed answers, a private home, data and install folder, a fake
// `systemctl` first on PATH, and the stand-in runtime installed from a release host on
// 127.0.0.1. Every test kills the services it started in its teardown.

#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/standin_runtime.hpp"

#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string k_first_run = "First-run download: the runtime will be unpacked on first "
                                "launch.\nThis may take up to 60 seconds. Hang tight…\n";
const std::string k_title = "\n  ✦  lumetra-mcp — Installer\n";
const std::string k_autostart_prompt =
    "  Register as an autostart service (restarts on login)? [Y/n] ";

std::string step(int number, std::string_view title) {
  return fmt::format("\n  [{}/3] {}\n\n", number, title);
}

class InstallCliTest : public PrivateInstallTest {
protected:
  void SetUp() override {
    LUMETRA_SKIP_UNLESS_CAN_SIGN();
    // The stand-in reports the version it was published as: this launcher's own.
    publish_standin(m_site, "4.7.0");
    fs::create_directories(home());
    fs::create_directories(project());
    install_systemctl("");
  }

  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }
  [[nodiscard]] fs::path units() const { return home() / ".config" / "systemd" / "user"; }
  [[nodiscard]] fs::path systemctl_log() const { return m_temp.path() / "systemctl.log"; }
  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

  [[nodiscard]] RunOptions options(std::vector<std::string> args, std::string input,
                                   bool colour = false) const {
    RunOptions options{
        .args = std::move(args),
        .env = release_env({{"XDG_CONFIG_HOME", (home() / ".config").string()},
                            {"PATH", (m_temp.path() / "bin").string() + ":/usr/bin:/bin"},
                            {"LUMETRA_PORT", std::to_string(m_port)}}),
        .unset = {"APPDATA", "USERPROFILE"},
        .input = std::move(input),
        .cwd = project(),
        .timeout = 90s};
    if (!colour) {
      options.env["NO_COLOR"] = "";
    }
    return options;
  }
  // Runs on a pseudo-terminal, `typed` being what the user types.
  RunResult type(std::vector<std::string> args, std::string typed, bool colour = false) {
    RunResult result =
        run_in_pty(lumetra_binary(), options(std::move(args), std::move(typed), colour));
    remember_service();
    return result;
  }
  RunResult run_piped(std::vector<std::string> args) {
    RunResult result = run_lumetra(options(std::move(args), ""));
    remember_service();
    return result;
  }

  // A `systemctl` that logs its arguments and does on disk what the real one does for
  // `--user enable`; `failure` makes it fail with that message instead.
  void install_systemctl(std::string_view failure) const {
    const std::string act =
        failure.empty()
            ? fmt::format("[ \"$2\" = enable ] && mkdir -p '{0}/default.target.wants' && "
                          "ln -sf '{0}/'\"$3\" '{0}/default.target.wants/'\"$3\"\nexit 0\n",
                          units().string())
            : fmt::format("echo '{}' >&2\nexit 1\n", failure);
    const fs::path script = m_temp.write(
        "bin/systemctl",
        fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\n"
                    "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '{}'\necho >> '{}'\n{}",
                    systemctl_log().string(), systemctl_log().string(), act));
    fs::permissions(script, fs::perms::owner_all);
  }

  // One editor of each group: Cursor on the service, Windsurf on another port, Warp and
  // Cline without an entry, Helix that takes no file.
  void write_editors() const {
    m_temp.write("home/.cursor/mcp.json",
                 fmt::format(R"({{"mcpServers": {{"lumetra": {{"url": "{}"}}}}}})", url()));
    m_temp.write("home/.codeium/windsurf/mcp_config.json",
                 R"({"mcpServers": {"lumetra": {"serverUrl": "http://127.0.0.1:1"}}})");
    fs::create_directories(home() / ".warp");
    m_temp.write("home/.cline/mcp.json", "{}");
    fs::create_directories(home() / ".config" / "helix");
  }
  [[nodiscard]] std::string editor_file(std::string_view relative) const {
    return read_text(home() / relative);
  }

  [[nodiscard]] bool healthy() const {
    net::HttpRequest request{.url = url() + "/healthz"};
    request.deadline = 2s;
    const auto response = net::http_get(request);
    return response && response->status == 200;
  }
  [[nodiscard]] std::string running_line() const {
    const auto pid = service_pid();
    return fmt::format("✔ Lumetra MCP is running — PID {}  endpoint: {}\n", pid.value_or(0), url());
  }
  [[nodiscard]] std::string starting_line() const {
    return fmt::format("… Starting Lumetra MCP on port {}…\n", m_port);
  }
  [[nodiscard]] std::string summary() const {
    return fmt::format("\n  ✔ lumetra-mcp is ready.  Listening on port {}\n"
                       "\n"
                       "  Helpful commands:\n"
                       "  lumetra-mcp status  Check service status\n"
                       "  lumetra-mcp dashboard  Open the management dashboard\n"
                       "  lumetra-mcp repos list  List indexed repositories\n"
                       "\n",
                       m_port);
  }

  std::uint16_t m_port = free_port();
};

TEST_F(InstallCliTest, TheWizardStartsRegistersFixesAndConnects) {
  write_editors();
  // Yes to autostart (an empty line), yes to the fix, a choice that is none, then "pick
  // individually": yes to Warp, no to Cline.
  const RunResult first = type({"install"}, "\ny\n4\n2\n\nn\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(healthy());
  EXPECT_EQ(first.err, k_first_run + starting_line());
  const fs::path windsurf = home() / ".codeium" / "windsurf" / "mcp_config.json";
  const fs::path warp = home() / ".warp" / ".mcp.json";
  EXPECT_EQ(
      first.out,
      k_title + step(1, "Start service") + running_line() + step(2, "Autostart on login") +
          k_autostart_prompt + "  ✔ Autostart enabled.\n" + step(3, "Configure IDEs") +
          "  Tool                    Status\n\n" +
          fmt::format("  ✔ Cursor                  configured        {}\n",
                      (home() / ".cursor" / "mcp.json").string()) +
          fmt::format("  ⚠ Windsurf                wrong port        http://127.0.0.1:1  →  {}\n",
                      url()) +
          "  ○ Warp                    not configured    ← UI-managed servers are separate; "
          "this adds file-based\n"
          "  ○ Cline                   not configured  \n"
          "  ◌ Helix                   manual setup required\n"
          "\n"
          "  ⚠  Windsurf is pointing at the wrong port.\n"
          "     Current: http://127.0.0.1:1\n" +
          fmt::format("     Target:  {}\n\n", url()) + "  Update it now? [Y/n] " +
          fmt::format("    ✔ Windsurf  →  {}   {}\n\n", url(), windsurf.string()) +
          "  Found 2 applications without Lumetra: Warp, Cline\n"
          "\n"
          "  1. Configure all\n"
          "  2. Pick individually\n"
          "  3. Skip\n"
          "\n"
          "  Choice [1/2/3]:   Choice [1/2/3]:   Configure Warp? [Y/n] " +
          fmt::format("    ✔ Warp   {}\n", warp.string()) +
          "  Configure Cline? [Y/n]     – Skipped Cline\n"
          "\n"
          "  Manual configuration required:\n"
          "\n"
          "  Helix — manual configuration required:\n"
          "  To configure Lumetra in Helix:\n"
          "  1. Add to ~/.config/helix/config.toml:\n"
          "     [editor.mcp.servers.lumetra]\n" +
          fmt::format("     url = \"{}\"\n", url()) + "\n" + summary());

  // The task starts this binary on the service port; the editors point at the service.
  const std::string unit = read_text(units() / "lumetra-mcp.service");
  EXPECT_THAT(unit, HasSubstr(fs::canonical(lumetra_binary()).string()));
  EXPECT_THAT(unit, HasSubstr(fmt::format("start --port {}", m_port)));
  EXPECT_EQ(read_text(systemctl_log()), "[--user][enable][lumetra-mcp.service]\n");
  EXPECT_THAT(read_text(windsurf), HasSubstr(fmt::format("\"serverUrl\": \"{}\"", url())));
  EXPECT_THAT(read_text(warp), HasSubstr(fmt::format("\"url\": \"{}\"", url())));
  EXPECT_EQ(editor_file(".cline/mcp.json"), "{}");
  EXPECT_FALSE(fs::exists(home() / ".config" / "helix" / "config.toml"));

  // Again, in colour, with nothing typed: the running service is reported, end of input is
  // yes to autostart and "Skip" at the choice, which is asked once.
  const auto pid = service_pid();
  const RunResult again = type({"install"}, "", true);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_FALSE(again.timed_out);
  EXPECT_EQ(service_pid(), pid);
  EXPECT_EQ(again.err, "");
  EXPECT_THAT(again.out, StartsWith("\n  \x1b[1m\x1b[36m✦  lumetra-mcp — Installer\x1b[0m\x1b[0m\n"
                                    "\n  \x1b[2m[1/3]\x1b[0m \x1b[1mStart service\x1b[0m\n\n"));
  EXPECT_THAT(again.out, HasSubstr(fmt::format("\x1b[32m✔\x1b[0m Lumetra MCP already running — "
                                               "PID {}\n",
                                               pid.value_or(0))));
  EXPECT_THAT(again.out, HasSubstr("  \x1b[32m✔\x1b[0m Autostart enabled.\n"));
  EXPECT_THAT(again.out, HasSubstr("  Found 1 application without Lumetra: Cline\n"));
  EXPECT_THAT(again.out, HasSubstr("  Choice [1/2/3]: \n  \x1b[1mManual configuration"));
  EXPECT_EQ(again.out.find("Choice"), again.out.rfind("Choice"));
  EXPECT_THAT(again.out, Not(HasSubstr("wrong port")));
  EXPECT_THAT(again.out,
              ::testing::EndsWith(fmt::format("  \x1b[36mlumetra-mcp repos list\x1b[0m  List "
                                              "indexed repositories\n\n")));
  EXPECT_EQ(editor_file(".cline/mcp.json"), "{}");
}

TEST_F(InstallCliTest, DecliningEverythingChangesNothing) {
  write_editors();
  const std::string windsurf = editor_file(".codeium/windsurf/mcp_config.json");
  const RunResult result = type({"install"}, "n\nno\n3\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr(step(2, "Autostart on login") + k_autostart_prompt +
                                    step(3, "Configure IDEs")));
  EXPECT_THAT(result.out, HasSubstr("  Update it now? [Y/n] \n  Found 2 applications"));
  EXPECT_THAT(result.out, HasSubstr("  Choice [1/2/3]: \n  Manual configuration required:\n"));
  EXPECT_THAT(result.out, ::testing::EndsWith(summary()));
  EXPECT_FALSE(fs::exists(units() / "lumetra-mcp.service"));
  EXPECT_FALSE(fs::exists(systemctl_log()));
  EXPECT_EQ(editor_file(".codeium/windsurf/mcp_config.json"), windsurf);
  EXPECT_FALSE(fs::exists(home() / ".warp" / ".mcp.json"));
  EXPECT_EQ(editor_file(".cline/mcp.json"), "{}");
  EXPECT_TRUE(healthy());
}

// "Configure all" goes on past an editor whose file it cannot write: the editor's stock
// settings file with comments is configured, a file that cannot take the entry is told of
// with the way to add it by hand, the editor after it is configured, and the wizard ends with
// the summary and a failure code, as something asked for was not done.
TEST_F(InstallCliTest, ConfigureAllGoesOnPastAnEditorItCannotWrite) {
  const std::string zed = "// Editor settings\n//\n// Change a setting here to override its "
                          "default.\n{\n  \"ui_font_size\": 16,\n  \"theme\": \"One Dark\"\n}\n";
  const fs::path zed_file = m_temp.write("home/.config/zed/settings.json", zed);
  const std::string codex = "model = \"o3\"\nmcp_servers = { other = { url = \"http://o\" } }\n";
  const fs::path codex_file = m_temp.write("home/.codex/config.toml", codex);
  const fs::path continue_file =
      m_temp.write("home/.continue/config.yaml", "name: x\nmcpServers:\n  - name: other\n"
                                                 "    url: http://o\n");
  const RunResult result = type({"install"}, "n\n1\n");
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_THAT(result.out,
              HasSubstr("  Found 3 applications without Lumetra: Zed, OpenAI Codex, Continue\n"));
  EXPECT_THAT(result.out, HasSubstr(fmt::format("    ✔ Zed   {}\n", zed_file.string())));
  EXPECT_THAT(result.out, HasSubstr("    ✘ OpenAI Codex   not configured (see below)\n"));
  EXPECT_THAT(result.out, HasSubstr(fmt::format("    ✔ Continue   {}\n", continue_file.string())));
  EXPECT_THAT(result.out,
              HasSubstr(fmt::format("  Not configured:\n    OpenAI Codex: failed to configure "
                                    "OpenAI Codex: {} was left unchanged: ",
                                    codex_file.string())));
  EXPECT_THAT(result.out, HasSubstr(fmt::format("    To connect it by hand, add this to {}:\n"
                                                "      [mcp_servers.lumetra]\n      url = \"{}\"\n",
                                                codex_file.string(), url())));
  EXPECT_THAT(result.out, ::testing::EndsWith(summary()));
  EXPECT_THAT(editor_file(".config/zed/settings.json"),
              StartsWith("// Editor settings\n//\n// Change a setting"));
  EXPECT_THAT(editor_file(".config/zed/settings.json"), HasSubstr(url()));
  EXPECT_EQ(editor_file(".codex/config.toml"), codex);
  EXPECT_THAT(editor_file(".continue/config.yaml"), HasSubstr(url()));
}

// systemctl fails: the notice names the error and the wizard goes on; with no editor found,
// the editor step is its header alone.
TEST_F(InstallCliTest, AFailedAutostartIsToldAndNoEditorGoesStraightToTheSummary) {
  install_systemctl("Failed to connect to bus");
  const RunResult result = type({"install"}, "y\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, k_title + step(1, "Start service") + running_line() +
                            step(2, "Autostart on login") + k_autostart_prompt +
                            "  ⚠ Autostart was not enabled; installation will continue.\n"
                            "    `systemctl --user enable lumetra-mcp.service` failed: Failed "
                            "to connect to bus\n" +
                            step(3, "Configure IDEs") + summary());
}

TEST_F(InstallCliTest, QuietOnlyStartsTheService) {
  write_editors();
  const std::string cline = editor_file(".cline/mcp.json");
  const RunResult result = run_piped({"install", "--quiet"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(healthy());
  EXPECT_EQ(result.out, running_line());
  EXPECT_EQ(result.err, k_first_run + starting_line());
  EXPECT_FALSE(fs::exists(systemctl_log()));
  EXPECT_FALSE(fs::exists(units() / "lumetra-mcp.service"));
  EXPECT_EQ(editor_file(".cline/mcp.json"), cline);
  EXPECT_FALSE(fs::exists(home() / ".warp" / ".mcp.json"));

  // On a terminal too, nothing is asked.
  const RunResult again = type({"install", "--quiet"}, "n\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            fmt::format("✔ Lumetra MCP already running — PID {}\n", service_pid().value_or(0)));
}

// The service cannot start: the wizard ends with that error and asks nothing.
TEST_F(InstallCliTest, AServiceThatCannotStartEndsTheWizard) {
  write_editors();
  m_temp.write("install", "a file where the install folder should be");
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    std::vector<std::string> args{"install"};
    if (quiet) {
      args.emplace_back("--quiet");
    }
    const RunResult result = type(args, "\n\n1\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, quiet ? "" : k_title + step(1, "Start service"));
    // The start's error on one line, naming the folder it cannot make, before any download.
    EXPECT_EQ(result.err, fmt::format("lumetra-mcp: cannot create folder {}: Not a directory\n",
                                      (m_temp.path() / "install").string()));
  }
  EXPECT_FALSE(fs::exists(systemctl_log()));
  EXPECT_EQ(editor_file(".cline/mcp.json"), "{}");
}

// No arguments on a terminal: the status panel, then the offer to start, whose default (an
// answer of nothing, end of input included) is yes.
TEST_F(InstallCliTest, TheBareInvocationStartsTheServiceByDefault) {
  const RunResult declined = type({}, "n\n");
  ASSERT_EQ(declined.exit_code, 0) << declined.err;
  EXPECT_THAT(declined.out, HasSubstr("  Status     ✘  stopped\n"));
  EXPECT_THAT(declined.out, ::testing::EndsWith("\n  Start it now? [Y/n] "));
  EXPECT_FALSE(service_pid().has_value());
  EXPECT_FALSE(healthy());

  const RunResult started = type({}, "");
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_THAT(started.out, HasSubstr("  Status     ✘  stopped\n"));
  EXPECT_THAT(started.out, ::testing::EndsWith("\n  Start it now? [Y/n] \n" + running_line()));
  EXPECT_EQ(started.err, k_first_run + starting_line());
  EXPECT_TRUE(healthy());

  // Running: the panel says so and nothing is asked.
  const RunResult running = type({}, "n\n");
  ASSERT_EQ(running.exit_code, 0) << running.err;
  EXPECT_THAT(running.out, HasSubstr(fmt::format("  Status     ●  running   PID {}\n",
                                                 service_pid().value_or(0))));
  EXPECT_THAT(running.out, Not(HasSubstr("Start it now?")));
}

} // namespace
} // namespace lumetra::test
