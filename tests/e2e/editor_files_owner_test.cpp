// Run as root with a user's HOME (`sudo -E`), the editor commands make that user's files: each
// file and folder they create belongs to the owner and group of the folder it is made in.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

// The user whose HOME root runs with: nobody's ids, which own nothing else here.
constexpr uid_t k_user = 65534;
constexpr gid_t k_group = 65534;

class EditorFilesOwnerTest : public TempDirTest {};

TEST_F(EditorFilesOwnerTest, WhatRootMakesInAUsersHomeIsTheUsers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, as sudo -E runs the program";
  }
  const fs::path home = m_temp.path() / "home";
  for (const fs::path& folder : {home, home / ".cursor", home / ".claude"}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), k_user, k_group), 0) << folder;
  }
  const RunOptions base{.env = {{"HOME", home.string()},
                                {"XDG_CONFIG_HOME", (home / ".config").string()},
                                {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                        .unset = {"APPDATA", "USERPROFILE"},
                        .cwd = home};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "ides", "configure", "cursor"},
        std::vector<std::string>{"setup", "rules", "enable", "claude"},
        std::vector<std::string>{"setup", "skills", "install", "claude-code"}}) {
    RunOptions options = base;
    options.args = args;
    const RunResult run = run_lumetra(options);
    EXPECT_EQ(run.exit_code, 0) << args[1] << ": " << run.err;
  }
  const fs::path skills = home / ".claude" / "skills";
  for (const fs::path& made :
       {home / ".cursor" / "mcp.json", home / ".claude" / "CLAUDE.md", skills,
        skills / "lumetra-mcp", skills / "lumetra-mcp" / "SKILL.md"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_uid, k_user) << made;
    EXPECT_EQ(info.st_gid, k_group) << made;
  }
}

} // namespace
} // namespace lumetra::test
