// The user's own files through the built binary: a file the user may not write is refused
// and every error names it, and a project's file that leads out of the project is not
// written.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

// Puts a home and a project folder side by side in one temporary folder and runs the binary
// against them, so that the files of whoever runs the tests stay out of it.
class UserFilesTest : public TempDirTest {
protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(project());
  }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }

  // No argument names the project: the binary is only started in it. The two unset variables could
  // otherwise lead to a second home outside the temporary folder.
  [[nodiscard]] RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = {{"HOME", home().string()},
                              {"XDG_CONFIG_HOME", (home() / ".config").string()},
                              {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                      .unset = {"APPDATA", "USERPROFILE"},
                      .cwd = project()};
  }
  [[nodiscard]] RunResult run(std::vector<std::string> args) const {
    return run_lumetra(options(std::move(args)));
  }
};

// ---- files the user may not write ----------------------------------------------------------

// Runs the binary as an ordinary user, whom permission bits bind. As root (whom they do not)
// it runs through setpriv as the user "nobody", who is given the temporary folder.
class ReadOnlyFilesTest : public UserFilesTest {
protected:
  // The setpriv arguments in run_as_user spell out this same number. The two must change together,
  // or the binary would run as a user who does not own the files.
  static constexpr uid_t k_nobody = 65534;

  // Hands the tree over at each call, so a test must write its files first: an entry made after
  // the call still belongs to root.
  [[nodiscard]] RunResult run_as_user(std::vector<std::string> args) const {
    RunOptions o = options(std::move(args));
    if (::geteuid() != 0) {
      return run_lumetra(o);
    }
    ::chmod(m_temp.path().c_str(), 0755);
    // The iterator does not yield the temporary folder itself, which keeps its owner; mode 0755 is
    // what lets the other user enter it. lchown changes a link and not its target, so nothing
    // outside the tree changes hands.
    for (const auto& entry : fs::recursive_directory_iterator(m_temp.path())) {
      (void)::lchown(entry.path().c_str(), k_nobody, k_nobody);
    }
    // The binary moves from program to argument: {"setup", "rules"} becomes the three options,
    // "--", the path of the binary, "setup", "rules". Without --clear-groups the process would
    // keep root's supplementary groups, which may grant access that the test expects to be
    // refused.
    o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   lumetra_binary().string()});
    return run_process("/usr/bin/setpriv", o);
  }
  // The folders come first, from the base class. Root without setpriv has to skip, because root
  // writes past permission bits and the expected refusals would not come.
  void SetUp() override {
    UserFilesTest::SetUp();
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "running as root, and no setpriv to run the binary as an ordinary user";
    }
  }
};

// Each file is read-only while its folder stays writable, so the refusal has to come from the mode
// of the file. The whole error output is compared, so one extra line fails the test too.
TEST_F(ReadOnlyFilesTest, AFileTheUserMayNotWriteIsRefusedAndNamed) {
  const fs::path config = m_temp.write("home/.codeium/windsurf/mcp_config.json", "{}\n");
  const fs::path rule = m_temp.write("home/.claude/CLAUDE.md", "mine\n");
  for (const fs::path& file : {config, rule}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  const RunResult configured = run_as_user({"setup", "ides", "configure", "windsurf"});
  EXPECT_EQ(configured.exit_code, 1);
  EXPECT_EQ(configured.err,
            fmt::format("lumetra-mcp: failed to configure Windsurf: cannot write {}: Permission "
                        "denied\n",
                        config.string()));
  const RunResult enabled = run_as_user({"setup", "rules", "enable", "claude"});
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_EQ(enabled.err,
            fmt::format("lumetra-mcp: cannot write {}: Permission denied\n", rule.string()));

  EXPECT_EQ(read_text(config), "{}\n");
  EXPECT_EQ(read_text(rule), "mine\n");
  // The folder takes new files, so a temporary file could have been made beside the config; a
  // count of 2 would show it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), {}), 1)
      << "no temporary file is left";
  // 0444 is the sum of the three read bits set above, 0400, 0040 and 0004. The mask drops the
  // set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms(0444));
}

// The reverse of the test above: the file may be written but its folder may not, and the message
// has to name both.
TEST_F(ReadOnlyFilesTest, AFolderThatTakesNoNewFileIsNamedWithTheUsersFile) {
  const fs::path config = m_temp.write("home/.codeium/windsurf/mcp_config.json", "{}\n");
  const fs::path folder = config.parent_path();
  // 0555 lets the folder be listed and entered, but no entry can be created, renamed or removed in
  // it.
  fs::permissions(folder, fs::perms(0555));
  const RunResult configured = run_as_user({"setup", "ides", "configure", "windsurf"});
  // Deleting a file needs write permission on its folder, so the mode is put back for the
  // temporary tree to be removable.
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(configured.exit_code, 1);
  EXPECT_EQ(configured.err,
            fmt::format("lumetra-mcp: failed to configure Windsurf: cannot write {}: this "
                        "program replaces the file through a new one in its folder {}, which "
                        "this user may not write; it was left unchanged; make the folder "
                        "writable (chmod u+w {}) and run the command again\n",
                        config.string(), folder.string(), folder.string()));
  EXPECT_EQ(read_text(config), "{}\n");
}

// ---- project files that link out of the project --------------------------------------------

using ProjectLinksTest = UserFilesTest;

TEST_F(ProjectLinksTest, AProjectFileLinkedOutOfTheProjectIsNotWritten) {
  // A sibling of the project: outside it, yet still inside the temporary folder.
  const fs::path outside = m_temp.write("outside/mcp.json", "{}\n");
  struct Case {
    const char* name;
    fs::path link;   // made in the project
    fs::path target; // where it leads
  };
  // Both links end at the same file, the first directly and the second through the folder that
  // holds it, so one refusal text fits both.
  const std::vector<Case> cases = {
      {"the file", project() / ".vscode" / "mcp.json", outside},
      {"its folder", project() / ".vscode", outside.parent_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so the outside file survives the change from
    // one case to the next.
    fs::remove_all(project() / ".vscode");
    // For the folder case the parent is the project itself, so no real .vscode is created where
    // the link has to go.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    const std::string refusal =
        fmt::format("{} leads through a symbolic link to {}, outside the project folder {}; it "
                    "was left unchanged\n",
                    (project() / ".vscode" / "mcp.json").string(), outside.string(),
                    fs::canonical(project()).string());
    const RunResult configured = run({"setup", "ides", "configure", "vscode"});
    EXPECT_EQ(configured.exit_code, 1);
    EXPECT_EQ(configured.err, "lumetra-mcp: failed to configure VS Code: " + refusal);
    // Removing an entry also means writing the file, so it is held to the same limit as
    // configuring.
    const RunResult removed = run({"setup", "ides", "remove", "vscode"});
    EXPECT_EQ(removed.exit_code, 1);
    EXPECT_EQ(removed.err, "lumetra-mcp: failed to remove VS Code configuration: " + refusal);
    EXPECT_EQ(read_text(outside), "{}\n");
  }
}

// The limit is on leaving the project, not on links as such. The relative link resolves from
// .vscode to project/shared/mcp.json; the one in the home folder leads out of the home folder and
// is followed all the same.
TEST_F(ProjectLinksTest, LinksInsideTheProjectAndHomeFilesAreFollowed) {
  const fs::path shared = m_temp.write("project/shared/mcp.json", "{}\n");
  fs::create_directories(project() / ".vscode");
  fs::create_symlink("../shared/mcp.json", project() / ".vscode" / "mcp.json");
  const fs::path dotfile = m_temp.write("dotfiles/cursor.json", "{}\n");
  fs::create_directories(home() / ".cursor");
  fs::create_symlink(dotfile, home() / ".cursor" / "mcp.json");

  EXPECT_EQ(run({"setup", "ides", "configure", "vscode"}).out,
            fmt::format("  Configured VS Code in {} (a file of the project {})\n",
                        (project() / ".vscode" / "mcp.json").string(), project().string()));
  EXPECT_EQ(run({"setup", "ides", "configure", "cursor"}).out,
            fmt::format("  Configured Cursor in {}\n", (home() / ".cursor" / "mcp.json").string()));
  // The address has to arrive in the files the links lead to, while the messages above name the
  // links.
  EXPECT_NE(read_text(shared).find("http://127.0.0.1:8585"), std::string::npos);
  EXPECT_NE(read_text(dotfile).find("http://127.0.0.1:8585"), std::string::npos);
  // Replacing the link's own path with a new file would leave a regular file here and cut it off
  // from its target.
  EXPECT_TRUE(fs::is_symlink(project() / ".vscode" / "mcp.json"));
  EXPECT_TRUE(fs::is_symlink(home() / ".cursor" / "mcp.json"));
}

} // namespace
} // namespace lumetra::test
