/*
 * Checks a temporary directory's lifetime on the real file system, by copying its path out of an
 * inner scope and looking at the disk after the destructor has run, or by comparing two live
 * objects.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, RemovedWhenDoneEvenWithReadOnlyFolders) {
  fs::path path;
  {
    const TempDir dir("removed");
    path = dir.path();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(dir.read("a/b/file.txt"), "");
    dir.write("a/b/file.txt", "content");
    EXPECT_EQ(dir.read("a/b/file.txt"), "content");
    // The inner folder is restricted first, since a parent without search permission would block
    // the path to it.
    fs::permissions(path / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(path / "a", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, KeptWhenAsked) {
  fs::path path;
  {
    TempDir dir("kept");
    path = dir.path();
    dir.write("file.txt", "content");
    dir.keep();
  }
  EXPECT_EQ(read_text(path / "file.txt"), "content");
  // After keep() the directory outlives its object, so the test deletes it.
  fs::remove_all(path);
}

TEST(TempDir, EachIsFreshAndUnderTheTestRoot) {
  const TempDir a("same");
  const TempDir b("same");
  EXPECT_NE(a.path(), b.path());
  EXPECT_TRUE(fs::is_empty(a.path()));
  // Unset and empty both skip the parent check.
  if (const char* root = std::getenv("LUMETRA_TEST_TMP"); root != nullptr && *root != '\0') {
    EXPECT_EQ(a.path().parent_path(), fs::path(root));
  }
}

} // namespace
} // namespace lumetra::test
