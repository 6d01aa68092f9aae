// `setup`, `autostart` and `version --json` through the built binary, with a private home,
// data and configuration folder, and a fake `systemctl` first on PATH.

#include "support/process.hpp"
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

#include "runtime/update_state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

// Runs the built binary as a child process in a throwaway home and checks its exit code, its
// output and the files it leaves. The fixture lays out the folders, `run` builds the environment
// and starts the binary, and the two expectation helpers compare a whole result at once. Runs
// within one test share nothing but the files under `m_temp`, so the order of commands in a test
// is part of what it checks. The autostart tests add a fake `systemctl`, which changes links on
// disk and keeps a log that is read back afterwards.
class PrivateHomeTest : public TempDirTest {
protected:
  // Home and project start out empty, which the unknown-target tests rely on when they check that
  // both are still empty at the end. The data folder is left out on purpose here: a version test
  // checks that the command did not create it.
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(project());
    fs::create_directories(m_temp.path() / "bin");
  }

  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }
  // `run` sets XDG_DATA_HOME to the parent, `data`, and the binary adds `lumetra-mcp` itself. The
  // version tests plant files below this path, so the two must stay in step.
  [[nodiscard]] fs::path data() const { return m_temp.path() / "data" / "lumetra-mcp"; }
  [[nodiscard]] fs::path units() const { return home() / ".config" / "systemd" / "user"; }
  [[nodiscard]] fs::path log() const { return m_temp.path() / "systemctl.log"; }

  // Defaults come first and `extra` is laid over them, so a test can replace a default as well as
  // add a variable: the release test swaps the unreachable manifest URL for that of its own site.
  [[nodiscard]] RunResult run(std::vector<std::string> args,
                              std::map<std::string, std::string> extra = {}) const {
    // The private `bin` must come first on PATH, or a `systemctl` in /usr/bin would be run instead
    // of the fake. The working folder is the empty project, so that whatever the program writes
    // relative to it shows up there.
    RunOptions options{.args = std::move(args),
                       .env = {{"HOME", home().string()},
                               {"XDG_CONFIG_HOME", (home() / ".config").string()},
                               {"XDG_DATA_HOME", (m_temp.path() / "data").string()},
                               {"PATH", (m_temp.path() / "bin").string() + ":/usr/bin:/bin"},
                               // Nothing may leave the machine.
                               {"LUMETRA_MCP_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"}},
                       .unset = {"APPDATA", "USERPROFILE"},
                       .cwd = project()};
    // Assigning through `[]` replaces a value that is already set; `insert` would keep the default
    // and silently drop the test's override.
    for (auto& [name, value] : extra) {
      options.env[name] = value;
    }
    return run_lumetra(options);
  }

  // A `systemctl` that logs its arguments and does on disk what the real one does for
  // `--user enable` and `--user disable`.
  void install_systemctl() const {
    // In the format string {0} is the log and {1} the unit folder. In the script $1 is `--user`,
    // $2 the verb and $3 the unit, and each call appends one line: `--user enable
    // lumetra-mcp.service` becomes `[--user][enable][lumetra-mcp.service]`. Enable and disable
    // change nothing but the link in default.target.wants; the unit file itself is the program's
    // business.
    const fs::path script = m_temp.write(
        "bin/systemctl",
        fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\nd='{1}'\n"
                    "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '{0}'\necho >> '{0}'\n"
                    "case \"$2\" in\n"
                    "enable) mkdir -p \"$d/default.target.wants\" && "
                    "ln -sf \"$d/$3\" \"$d/default.target.wants/$3\" ;;\n"
                    "disable) rm -f \"$d/default.target.wants/$3\" ;;\n"
                    "esac\n",
                    log().string(), units().string()));
    // The shell finds a command on PATH by its execute bit, so the script needs one to be run at
    // all.
    fs::permissions(script, fs::perms::owner_all);
  }
};

// For commands whose whole output is known. Stderr must be empty too, so a command that reports
// its success there, as `autostart enable` does, has to be checked field by field.
void expect_ok(const RunResult& result, const std::string& out) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, out);
}

// Adds the program's prefix and the final newline, so callers pass the bare message. Stdout must
// stay empty: a failing command may not print half a result first.
void expect_error(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumetra-mcp: " + message + "\n");
}

// ---- setup ides -----------------------------------------------------------------------------

using SetupIdesTest = PrivateHomeTest;

// The rows the tests append follow these column widths: the id is padded to 16 characters plus a
// space, then come 11 characters for Installed and 13 for Configured.
const std::string k_ides_header = "  ID               Installed  Configured   URL\n";

TEST_F(SetupIdesTest, ListsNothingWhenNoEditorIsFound) {
  expect_ok(run({"setup", "ides"}), "  No IDEs detected.\n");
  expect_ok(run({"setup", "ides", "list"}), "  No IDEs detected.\n");
}

TEST_F(SetupIdesTest, ConfiguresListsAndRemovesAnEditorOnTheServicePort) {
  // The empty object matters twice: the file makes Cursor a detected editor, and once the entry is
  // removed nothing is left in it, so the last steps can expect the file to be deleted.
  const fs::path config = m_temp.write("home/.cursor/mcp.json", "{}");
  const std::map<std::string, std::string> port{{"LUMETRA_PORT", "8701"}};
  expect_ok(run({"setup", "ides"}),
            k_ides_header + "  cursor           true       false        -\n");

  expect_ok(run({"setup", "ides", "configure", "cursor"}, port),
            fmt::format("  Configured Cursor in {}\n", config.string()));
  // The quotes are part of the search, so the address must be the complete JSON string, with no
  // path or further digits after the port.
  EXPECT_NE(read_text(config).find("\"http://127.0.0.1:8701\""), std::string::npos);
  expect_ok(run({"setup", "ides", "configure", "cursor"}, port),
            "  Cursor already configured correctly\n");
  expect_ok(run({"setup", "ides", "list"}, port),
            k_ides_header + "  cursor           true       true         http://127.0.0.1:8701\n");
  // Without the port the service would listen on another one, and the list says so.
  expect_ok(run({"setup", "ides", "list"}),
            k_ides_header +
                "  cursor           true       true         http://127.0.0.1:8701  (not "
                "the service's address, http://127.0.0.1:8585)\n");

  // This runs without LUMETRA_PORT, so the service's address is 8585 while the entry says 8701.
  // The entry is removed all the same: removal does not depend on the address matching.
  expect_ok(run({"setup", "ides", "remove", "cursor"}),
            fmt::format("  Removed Lumetra from Cursor in {}\n", config.string()));
  EXPECT_FALSE(fs::exists(config)) << "it held nothing but our entry";
  // The config file is gone by now, yet the answer is a plain success and not "IDE not detected":
  // detection does not need the file.
  expect_ok(run({"setup", "ides", "remove", "cursor"}), "  Cursor was not configured\n");
}

// The editor's folder alone makes it detected. Configure then succeeds with exit code 0 although
// it prints instructions instead of writing, so the check for the missing config.toml is what
// proves that nothing was written.
TEST_F(SetupIdesTest, AManualEditorGetsItsInstructionsAndNothingIsWritten) {
  fs::create_directories(home() / ".config" / "helix");
  expect_ok(run({"setup", "ides", "configure", "helix"}),
            "  Helix requires manual configuration:\n"
            "  To configure Lumetra in Helix:\n"
            "  1. Add to ~/.config/helix/config.toml:\n"
            "     [editor.mcp.servers.lumetra]\n"
            "     url = \"http://127.0.0.1:8585\"\n");
  EXPECT_FALSE(fs::exists(home() / ".config" / "helix" / "config.toml"));
}

TEST_F(SetupIdesTest, AnIdThatIsNotDetectedIsAnErrorWhateverItSpells) {
  // With Cursor really present, "Cursor" and "../.cursor" have something to match by mistake,
  // through a comparison that ignores case or through a path built from the id.
  m_temp.write("home/.cursor/mcp.json", "{}");
  for (const char* id : {"warp", "Cursor", "../.cursor", ""}) {
    SCOPED_TRACE(id);
    expect_error(run({"setup", "ides", "configure", id}), fmt::format("IDE not detected: {}", id));
    expect_error(run({"setup", "ides", "remove", id}), fmt::format("IDE not detected: {}", id));
  }
  EXPECT_EQ(read_text(home() / ".cursor" / "mcp.json"), "{}");
}

// An entry without a URL reaches nothing: the list says so, and configure completes it inside
// the entry (in place of a command it runs) and leaves the neighbour that has one alone.
TEST_F(SetupIdesTest, AnEntryThatNamesNoUrlGetsOneInsideIt) {
  // `file` is relative to the home folder, `label` is the name the messages use, and `form` is the
  // end of the list's remark after "it ", such as "runs x".
  struct Case {
    const char* id;
    const char* label;
    const char* file;
    std::string before;
    std::string after;
    std::string form;
  };
  const std::string url = "\"http://127.0.0.1:8585\"";
  // In every case the neighbour `other` has a URL, so a search of the whole file for one would
  // wrongly find our entry complete. Codex swaps its command line for the URL; Continue gets it
  // right after the name, ahead of the type; Hermes turns an entry with no value into one with a
  // child line.
  const Case cases[] = {
      {"codex", "OpenAI Codex", ".codex/config.toml",
       "[mcp_servers.lumetra]\ncommand = \"x\"\n\n[mcp_servers.other]\nurl = \"http://o\"\n",
       "[mcp_servers.lumetra]\nurl = " + url + "\n\n[mcp_servers.other]\nurl = \"http://o\"\n",
       "runs x"},
      {"continue", "Continue", ".continue/config.yaml",
       "mcpServers:\n  - name: lumetra\n    type: streamable-http\n  - name: other\n    url: "
       "http://o\n",
       "mcpServers:\n  - name: lumetra\n    url: " + url +
           "\n    type: streamable-http\n  - name: other\n    url: http://o\n",
       "names no URL"},
      {"hermes", "Hermes", ".hermes/config.yaml",
       "mcp_servers:\n  lumetra:\n  other:\n    url: http://o\n",
       "mcp_servers:\n  lumetra:\n    url: " + url + "\n  other:\n    url: http://o\n",
       "names no URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The editor of the previous round would still be detected and add a row to the list, which is
    // compared as a whole.
    fs::remove_all(home());
    const fs::path config = m_temp.write(fmt::format("home/{}", c.file), c.before);
    // Configured is already true for an entry without a URL, for the entry exists; the remark in
    // the URL column is what tells that it is incomplete. For hermes the id is followed by ten
    // spaces of padding and one separator.
    const std::string row = fmt::format("  {:<16} true       true         ", c.id);
    expect_ok(run({"setup", "ides"}),
              k_ides_header + row +
                  fmt::format("-  (another form: it {}; configure replaces it)\n", c.form));
    expect_ok(run({"setup", "ides", "configure", c.id}),
              fmt::format("  Configured {} in {}\n", c.label, config.string()));
    EXPECT_EQ(read_text(config), c.after);
    expect_ok(run({"setup", "ides"}), k_ides_header + row + "http://127.0.0.1:8585\n");
    expect_ok(run({"setup", "ides", "configure", c.id}),
              fmt::format("  {} already configured correctly\n", c.label));
  }
}

// YAML reads `name: "lumetra"` and `name: 'lumetra'` as `name: lumetra`: the same entry.
TEST_F(SetupIdesTest, AQuotedYamlNameIsOurEntry) {
  for (const char* name : {"\"lumetra\"", "'lumetra'"}) {
    SCOPED_TRACE(name);
    // The name stands on the second line of its item, behind the type, so the entry cannot be
    // found by looking at the lines that start with a dash. The URL has port 9000, which gives
    // configure something to correct.
    const fs::path config =
        m_temp.write("home/.continue/config.yaml",
                     fmt::format("mcpServers:\n  - type: streamable-http\n    name: {}\n    url: "
                                 "http://127.0.0.1:9000\n  - name: other\n",
                                 name));
    expect_ok(run({"setup", "ides", "configure", "continue"}),
              fmt::format("  Configured Continue in {}\n", config.string()));
    // Nothing but the port differs from what was written: the key order, the quotes around the
    // name and the unquoted URL are kept.
    EXPECT_EQ(read_text(config),
              fmt::format("mcpServers:\n  - type: streamable-http\n    name: {}\n    url: "
                          "http://127.0.0.1:8585\n  - name: other\n",
                          name));
    expect_ok(run({"setup", "ides", "remove", "continue"}),
              fmt::format("  Removed Lumetra from Continue in {}\n", config.string()));
    // Removal takes the whole item, from its dash line `- type` to the URL, and leaves the list
    // valid with its other item.
    EXPECT_EQ(read_text(config), "mcpServers:\n  - name: other\n");
  }
}

// The editors set up by hand are told the port the service uses, not the default one.
TEST_F(SetupIdesTest, ManualStepsNameTheServicePort) {
  const std::vector<std::pair<std::string, fs::path>> manual{
      {"helix", home() / ".config" / "helix"},
      {"neovim", home() / ".config" / "nvim"},
      {"emacs", home() / ".emacs.d"},
      {"jetbrains", home() / ".config" / "JetBrains"}};
  for (const auto& [id, folder] : manual) {
    fs::create_directories(folder);
    const RunResult result = run({"setup", "ides", "configure", id}, {{"LUMETRA_PORT", "9137"}});
    EXPECT_EQ(result.exit_code, 0) << id << ": " << result.err;
    EXPECT_NE(result.out.find("requires manual configuration:\n"), std::string::npos) << id;
    EXPECT_NE(result.out.find("http://127.0.0.1:9137"), std::string::npos) << result.out;
    // Finding the new address is not enough, since the default one could still stand elsewhere in
    // the steps; 8585 may not appear at all.
    EXPECT_EQ(result.out.find("8585"), std::string::npos) << result.out;
  }
}

// ---- setup rules ----------------------------------------------------------------------------

using SetupRulesTest = PrivateHomeTest;

TEST_F(SetupRulesTest, EnablesAndDisablesThePolicyBlockOfOneTarget) {
  const fs::path file = home() / ".claude" / "CLAUDE.md";
  const std::string header = "  ID         Installed  Configured   Label\n";
  const RunResult before = run({"setup", "rules"});
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_TRUE(before.out.starts_with(header)) << before.out;
  // The leading newline ties the match to the start of a row. The table is searched and not
  // compared whole because it is not limited to this target.
  EXPECT_NE(before.out.find("\n  claude     false      false        Claude Code (CLAUDE.md)\n"),
            std::string::npos)
      << before.out;
  EXPECT_EQ(run({"setup", "rules", "list"}).out, before.out);

  expect_ok(run({"setup", "rules", "enable", "claude"}),
            fmt::format("  Enabled Lumetra-first policy: {}\n", file.string()));
  expect_ok(run({"setup", "rules", "enable", "claude"}),
            fmt::format("  Already enabled: {}\n", file.string()));
  // Both columns have turned from false to true after the enable, though the test itself created
  // nothing in the home folder.
  EXPECT_NE(run({"setup", "rules"})
                .out.find("\n  claude     true       true         Claude Code (CLAUDE.md)\n"),
            std::string::npos);

  expect_ok(run({"setup", "rules", "disable", "claude"}),
            fmt::format("  Removed Lumetra-first policy: {}\n", file.string()));
  expect_ok(run({"setup", "rules", "disable", "claude"}),
            fmt::format("  Was not enabled: {}\n", file.string()));
}

TEST_F(SetupRulesTest, AnUnknownTargetIsAnErrorAndTouchesNothing) {
  for (const char* id : {"CLAUDE", "../../x", "nope"}) {
    SCOPED_TRACE(id);
    expect_error(run({"setup", "rules", "enable", id}), fmt::format("unknown rule target: {}", id));
    expect_error(run({"setup", "rules", "disable", id}),
                 fmt::format("unknown rule target: {}", id));
  }
  // `is_empty` also fails on an empty folder left behind, so a command that creates the target's
  // parent folder before it checks the id would be caught.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_TRUE(fs::is_empty(project()));
}

// ---- setup skills ---------------------------------------------------------------------------

using SetupSkillsTest = PrivateHomeTest;

TEST_F(SetupSkillsTest, InstallsTheSkillFileAndKeepsAnExistingOneUnlessForced) {
  const fs::path file = home() / ".codex" / "skills" / "lumetra-mcp" / "SKILL.md";
  const RunResult before = run({"setup", "skills"});
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_TRUE(before.out.starts_with("  ID             Installed  Label\n")) << before.out;
  EXPECT_NE(before.out.find("\n  codex          false      "), std::string::npos) << before.out;

  expect_ok(run({"setup", "skills", "install", "codex"}),
            fmt::format("  Installed skill to {}\n", file.string()));
  // The skill text is taken from the first install, so the test needs no copy of it. The assertion
  // that it is not empty keeps the last comparison from passing on two empty reads.
  const std::string bundled = read_text(file);
  ASSERT_FALSE(bundled.empty());
  EXPECT_NE(run({"setup", "skills", "list"}).out.find("\n  codex          true       "),
            std::string::npos);

  m_temp.write("home/.codex/skills/lumetra-mcp/SKILL.md", "my own notes\n");
  // The decision rests on the file's content and not on its mere existence: foreign text is kept,
  // with exit code 0 and a message, until --force is given.
  expect_ok(run({"setup", "skills", "install", "codex"}),
            fmt::format("  Kept {}: it is not the skill file this program writes (--force "
                        "replaces it)\n",
                        file.string()));
  EXPECT_EQ(read_text(file), "my own notes\n");
  expect_ok(run({"setup", "skills", "install", "codex", "--force"}),
            fmt::format("  Installed skill to {}\n", file.string()));
  EXPECT_EQ(read_text(file), bundled);
}

TEST_F(SetupSkillsTest, AnUnknownTargetIsAnErrorAndTouchesNothing) {
  for (const char* id : {"Codex", "../codex", "nope"}) {
    SCOPED_TRACE(id);
    // Even --force does not get past an unknown id.
    expect_error(run({"setup", "skills", "install", id, "--force"}),
                 fmt::format("unknown skill target: {}", id));
  }
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_TRUE(fs::is_empty(project()));
}

// ---- autostart ------------------------------------------------------------------------------

class AutostartCliTest : public PrivateHomeTest {
protected:
  // GoogleTest calls just the most derived SetUp, so the base one must be called here; without it
  // the home and project folders would be missing.
  void SetUp() override {
    PrivateHomeTest::SetUp();
    install_systemctl();
  }
};

// Not being registered is an answer and no failure: the tests expect this line on stdout with exit
// code 0.
const std::string k_not_registered =
    "✘ Autostart is not registered — lumetra-mcp autostart enable\n";

TEST_F(AutostartCliTest, EnableStatusAndDisableGoThroughTheUserUnit) {
  expect_ok(run({"autostart", "status"}), k_not_registered);

  // The option and the variable disagree on purpose, and the unit must carry 8702: --port wins
  // over LUMETRA_PORT.
  const RunResult enabled = run({"autostart", "enable", "--port", "8702"}, {{"LUMETRA_PORT", "9"}});
  EXPECT_EQ(enabled.exit_code, 0);
  EXPECT_EQ(enabled.out, "");
  EXPECT_EQ(enabled.err, "lumetra-mcp: autostart enabled — lumetra-mcp\n");
  const std::string unit = read_text(units() / "lumetra-mcp.service");
  // The path is made canonical before the search because the unit names the resolved binary,
  // without links on the way.
  EXPECT_NE(unit.find(fs::canonical(lumetra_binary()).string()), std::string::npos) << unit;
  EXPECT_NE(unit.find("start --port 8702"), std::string::npos) << unit;
  expect_ok(run({"autostart", "status"}), "✔ Autostart enabled — lumetra-mcp\n");

  const RunResult disabled = run({"autostart", "disable"});
  EXPECT_EQ(disabled.exit_code, 0);
  EXPECT_EQ(disabled.err, "lumetra-mcp: autostart disabled\n");
  // The fake's disable removes the link and not the unit, so the unit's absence shows that the
  // program deleted the file itself.
  EXPECT_FALSE(fs::exists(units() / "lumetra-mcp.service"));
  expect_ok(run({"autostart", "status"}), k_not_registered);

  const RunResult again = run({"autostart", "disable"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "lumetra-mcp: autostart is not registered\n");
  // Exactly two calls for seven commands: the three status runs and the second disable got their
  // answers without `systemctl`. A new call anywhere in this sequence breaks the comparison.
  EXPECT_EQ(read_text(log()), "[--user][enable][lumetra-mcp.service]\n"
                              "[--user][disable][lumetra-mcp.service]\n");
}

TEST_F(AutostartCliTest, TheHiddenCommandsTakeThePortFromTheEnvironmentWithoutOne) {
  const RunResult enabled = run({"enable"}, {{"LUMETRA_PORT", "8703"}});
  EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_NE(read_text(units() / "lumetra-mcp.service").find("start --port 8703"),
            std::string::npos);
  EXPECT_EQ(run({"disable"}).err, "lumetra-mcp: autostart disabled\n");
}

TEST_F(AutostartCliTest, AFailingSystemctlIsTheCommandsError) {
  // This overwrites the fake that SetUp installed and counts on its execute bit staying set. The
  // error must quote the script's stderr without its line end, as `expect_error` adds the one
  // newline.
  m_temp.write("bin/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  expect_error(run({"autostart", "enable"}),
               "`systemctl --user enable lumetra-mcp.service` failed: Failed to connect to bus");
  expect_ok(run({"autostart", "status"}), k_not_registered);
  // Status has just said "not registered", yet this disable still goes to `systemctl`, unlike the
  // repeated disable after a successful one: a failed enable leaves a state that disable tells
  // apart from never registered.
  expect_error(run({"autostart", "disable"}),
               "`systemctl --user disable lumetra-mcp.service` failed: Failed to connect to bus");
}

TEST_F(AutostartCliTest, OnATerminalOnlyTheGlyphAndTheCommandAreColoured) {
  // Started directly and not through `run`, since colour appears on a terminal. The fake is not on
  // PATH here, which is fine because status does not call it.
  const RunResult status = run_in_pty(
      lumetra_binary(),
      {.args = {"autostart", "status"},
       .env = {{"HOME", home().string()}, {"XDG_CONFIG_HOME", (home() / ".config").string()}}});
  EXPECT_EQ(status.exit_code, 0);
  // Code 2 dims the glyph, 36 turns the command cyan and 0 resets after each, so the sentence
  // between them stays plain. The text is otherwise that of `k_not_registered`.
  EXPECT_EQ(status.out, "\x1b[2m✘\x1b[0m Autostart is not registered — "
                        "\x1b[36mlumetra-mcp autostart enable\x1b[0m\n");
}

// ---- version --json -------------------------------------------------------------------------

using VersionJsonTest = PrivateHomeTest;

// `resolved` goes in as raw JSON, so callers pass null or a string with its own quotes,
// "\"1.0.0\"". Doubled braces are literal ones for fmt. The launcher version and the platform are
// fixed here, so a build with another version or platform needs this text changed.
std::string version_document(const std::string& requested, const std::string& resolved,
                             bool downloaded, const std::string& manifest) {
  return fmt::format("{{\n"
                     "  \"launcher_version\": \"4.7.0\",\n"
                     "  \"requested_version\": \"{}\",\n"
                     "  \"resolved_version\": {},\n"
                     "  \"runtime_downloaded\": {},\n"
                     "  \"platform\": \"linux-x86_64\",\n"
                     "  \"manifest_url\": \"{}\"\n"
                     "}}\n",
                     requested, resolved, downloaded, manifest);
}

TEST_F(VersionJsonTest, NothingResolvedWithoutStateOrNetwork) {
  const std::string manifest = "http://127.0.0.1:1/manifest.json";
  expect_ok(run({"version", "--json"}), version_document("latest", "null", false, manifest));
  // A pinned version is echoed as requested but stays unresolved: naming it does not replace the
  // manifest, which cannot be fetched from this address.
  expect_ok(run({"version", "--json"}, {{"LUMETRA_MCP_VERSION", "1.2.3"}}),
            version_document("1.2.3", "null", false, manifest));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(VersionJsonTest, ResolvesAgainstTheStatesTrustedSequence) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  ReleaseSite site(m_temp.path() / "site");
  // Sequence 5 lies between the two trusted values used below: it is accepted against 0 and
  // refused against 9.
  site.publish("1.0.0", runtime_bytes("1.0.0"), {.sequence = 5});
  const std::string manifest = site.url() + "/manifest.json";
  const std::map<std::string, std::string> env{{"LUMETRA_MCP_MANIFEST_URL", manifest},
                                               {"LUMETRA_MCP_BASE_URL", site.url()},
                                               {"LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1"}};
  const std::string resolved = version_document("latest", "\"1.0.0\"", false, manifest);

  // No state file: the trusted sequence is 0.
  expect_ok(run({"version", "--json"}, env), resolved);
  // Any entry at the cached artifact's path counts as downloaded.
  m_temp.write("data/lumetra-mcp/base/1.0.0/lumetra_mcp", "");
  expect_ok(run({"version", "--json"}, env),
            version_document("latest", "\"1.0.0\"", true, manifest));

  // A state that trusts a newer sequence refuses the release; nothing of it changes.
  runtime::UpdateState state;
  state.highest_trusted_sequence = 9;
  // The state is written by the program's own serializer, so it is refused for its sequence and
  // not for its form. The text is kept to show that the command left the file byte for byte as it
  // was.
  const std::string text = state.serialize().value();
  m_temp.write("data/lumetra-mcp/update/state.json", text);
  // The empty artifact from the step before still exists, yet runtime_downloaded is false again:
  // with no resolved version there is nothing to look up.
  expect_ok(run({"version", "--json"}, env), version_document("latest", "null", false, manifest));
  EXPECT_EQ(read_text(data() / "update" / "state.json"), text);

  // An unreadable state fetches nothing.
  m_temp.write("data/lumetra-mcp/update/state.json", "{ not json");
  // The output alone could not prove the point, since the refused release above gives the same
  // document after a fetch. Comparing the number of requests before and after shows that the site
  // was not asked.
  const std::size_t requests = site.host().paths().size();
  expect_ok(run({"version", "--json"}, env), version_document("latest", "null", false, manifest));
  EXPECT_EQ(site.host().paths().size(), requests);
}

} // namespace
} // namespace lumetra::test
