// Finding a program on PATH, in temporary folders with real files.
#include "platform/path_search.hpp"

#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;

// Each test lays out folders under the temporary one and points PATH at them. The lookup is judged
// by file type and permissions, so the script's content plays no part.
class PathSearchTest : public TempDirTest {
protected:
  // "<temp>/<folder>/tool" with the given permissions.
  fs::path tool(std::string_view folder, fs::perms perms) const {
    const fs::path path = m_temp.write(fmt::format("{}/tool", folder), "#!/bin/sh\n");
    fs::permissions(path, perms);
    return path;
  }
  std::string dir(std::string_view folder) const { return (m_temp.path() / folder).string(); }

  ScopedEnv m_env;
};

TEST_F(PathSearchTest, FirstExecutableRegularFileInPathOrder) {
  const auto exec = fs::perms::owner_all;
  // No execute bit, so a search that reaches this file must pass over it.
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  (void)tool("plain", plain);
  const fs::path first = tool("first", exec);
  const fs::path second = tool("second", exec);
  // A folder usually carries execute bits of its own, so only a check for a regular file rules
  // this one out.
  fs::create_directories(m_temp.path() / "folder/tool");

  struct Case {
    std::string path;
    Result<fs::path> expected;
  };
  const std::string not_found = "cannot find tool on PATH: No such file or directory";
  // A match without execute permission does not end the search: with "folder", "plain" and
  // "second" in PATH, the last one wins. Alone it changes the error to "Permission denied", while
  // a folder of that name counts as not found. The empty entry between the two colons does not
  // stop the search either.
  const std::vector<Case> cases = {
      {fmt::format("{}:{}", dir("first"), dir("second")), first},
      {fmt::format("{}:{}:{}", dir("folder"), dir("plain"), dir("second")), second},
      {fmt::format("/nonexistent::{}", dir("first")), first},
      {dir("plain"), fail("cannot find tool on PATH: Permission denied")},
      {dir("folder"), fail(not_found)},
      {"/nonexistent", fail(not_found)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    m_env.set("PATH", c.path);
    if (c.expected) {
      EXPECT_THAT(platform::find_program("tool"), has_value(*c.expected));
    } else {
      EXPECT_THAT(platform::find_program("tool"), failed_with(c.expected.error().display()));
    }
  }
}

TEST_F(PathSearchTest, NamesWithAFolderAreTakenAsTheyAre) {
  // PATH leads nowhere, so a name with a slash can only come back as given, even when no such file
  // exists.
  m_env.set("PATH", "/nonexistent");
  EXPECT_THAT(platform::find_program("./tool"), has_value(fs::path("./tool")));
  EXPECT_THAT(platform::find_program("/no/such/tool"), has_value(fs::path("/no/such/tool")));
  EXPECT_THAT(platform::find_program(""), failed_with("cannot find an empty program name"));
}

TEST_F(PathSearchTest, UnsetPathSearchesTheSystemDefault) {
  m_env.unset("PATH");
  // Only the ending is compared, since the folder that holds sh differs between systems.
  EXPECT_THAT(platform::find_program("sh"), has_value(EndsWith("/sh")));
}

} // namespace
} // namespace lumetra::test
