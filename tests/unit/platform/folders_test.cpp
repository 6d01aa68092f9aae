/*
 * Checks where the platform layer places a user's folders and how it finds the running program. A
 * table sets or unsets HOME, APPDATA and the two XDG variables, then compares the home, profile,
 * roaming and local folders with the expected paths. Where HOME is unusable, the expected home
 * comes from the password database, read here independently. The executable path is checked in
 * this process and in a helper started through a symbolic link.
 */
#include "platform/folders.hpp"

#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumetra::platform {
namespace {

using test::has_value;
using ::testing::HasSubstr;

// The lookup goes by user id and does not consult HOME, so it stays a valid reference while the
// cases change that variable. The result is copied into a string because getpwuid may reuse its
// storage on a later call.
std::optional<std::string> database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return entry->pw_dir;
}

// For the four inputs nullopt means the variable is unset and "" means it is set but empty; the
// table expects both to lead to the same fallback.
struct FolderCase {
  const char* name;
  std::optional<std::string> home;
  std::optional<std::string> app_data;
  std::optional<std::string> xdg_config;
  std::optional<std::string> xdg_data;
  // Expected folders; "~" at the start stands for the password database's home.
  std::string want_home;
  std::string want_roaming;
  std::string want_local;
};

std::string expand(const std::string& path, const std::string& db_home) {
  // With a database home of "/home/u", "~/.config" becomes "/home/u/.config"; a path such as
  // "/h/.config" passes through unchanged.
  return path.starts_with("~") ? db_home + path.substr(1) : path;
}

TEST(Folders, LinuxMapping) {
  const auto db_home = database_home();
  if (!db_home) {
    GTEST_SKIP() << "this user has no password database entry";
  }
  const std::nullopt_t none = std::nullopt;
  // The roaming folder is a non-empty APPDATA, else an absolute XDG_CONFIG_HOME, else .config
  // under the home. The local folder ignores APPDATA: with "/a", "/c" and "/d" all set, roaming is
  // "/a" but local is "/d".
  const FolderCase cases[] = {
      {"home only", "/h", none, none, none, "/h", "/h/.config", "/h/.local/share"},
      {"APPDATA wins", "/h", "/a", "/c", "/d", "/h", "/a", "/d"},
      {"XDG_CONFIG_HOME", "/h", none, "/c", none, "/h", "/c", "/h/.local/share"},
      {"empty APPDATA is unset", "/h", "", "/c", none, "/h", "/c", "/h/.local/share"},
      {"empty XDG values are unset", "/h", none, "", "", "/h", "/h/.config", "/h/.local/share"},
      {"relative XDG values are ignored", "/h", none, "rel/c", "rel/d", "/h", "/h/.config",
       "/h/.local/share"},
      {"XDG_DATA_HOME", "/h", none, none, "/d", "/h", "/h/.config", "/d"},
      {"APPDATA may be relative", "/h", "rel/a", none, none, "/h", "rel/a", "/h/.local/share"},
      {"no HOME", none, none, none, none, "~", "~/.config", "~/.local/share"},
      {"empty HOME", "", none, none, none, "~", "~/.config", "~/.local/share"},
      {"HOME not UTF-8", "/h\xFF", none, none, none, "~", "~/.config", "~/.local/share"},
  };
  for (const FolderCase& c : cases) {
    test::ScopedEnv env;
    const auto put = [&](const char* name, const std::optional<std::string>& value) {
      value ? env.set(name, *value) : env.unset(name);
    };
    // All four variables are written or removed for every case, so nothing from the surrounding
    // environment can decide a result.
    put("HOME", c.home);
    put("APPDATA", c.app_data);
    put("XDG_CONFIG_HOME", c.xdg_config);
    put("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(home_dir(), expand(c.want_home, *db_home)) << c.name;
    EXPECT_EQ(profile_dir(), expand(c.want_home, *db_home)) << c.name;
    EXPECT_EQ(roaming_app_data_dir(home_dir()), expand(c.want_roaming, *db_home)) << c.name;
    EXPECT_EQ(local_app_data_dir(), expand(c.want_local, *db_home)) << c.name;
  }
}

TEST(Folders, ExecutablePathOfThisProcess) {
  const auto path = executable_path();
  ASSERT_THAT(path, test::succeeded());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

class ExecutablePath : public test::TempDirTest {};

TEST_F(ExecutablePath, ResolvesTheLinkItWasStartedThrough) {
  // Made canonical because the expected text must be free of links, and the path to the helper
  // might itself run through one.
  const auto real = std::filesystem::canonical(test::helper_binary("platform_probe"));
  const auto link = m_temp.file("bin/probe-link");
  std::filesystem::create_symlink(real, link);
  const test::RunResult result = test::run_process(link, {});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The line breaks on both sides pin the whole line, so a longer path that merely contains the
  // real one would not match.
  EXPECT_THAT(result.out, HasSubstr("\nexecutable: " + real.string() + "\n"));
}

} // namespace
} // namespace lumetra::platform
