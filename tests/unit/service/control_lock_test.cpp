// The control lock of a start: held once taken, and a folder that cannot hold it fails the
// start, naming where, instead of letting it go on without the lock.
#include "service/control_lock.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LockRow {
  const char* name;
  // Prepares the temporary folder and gives the lock's path in it.
  std::function<fs::path(const TempDir&)> place;
  // The error it fails with, made from the lock's path; empty when the lock is taken.
  std::function<std::string(const fs::path&)> failure;
};

class ControlLockTest : public TempDirTest, public ::testing::WithParamInterface<LockRow> {};

TEST_P(ControlLockTest, IsHeldOrFailsNamingWhere) {
  const LockRow& row = GetParam();
  const fs::path path = row.place(m_temp);
  const auto taken = service::take_control_lock(path, 1s, {});
  if (!row.failure) {
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_FALSE(taken->waited);
    auto other = platform::FileLock::open(path);
    ASSERT_TRUE(other.has_value()) << other.error().display();
    const auto free = other->try_lock();
    ASSERT_TRUE(free.has_value()) << free.error().display();
    EXPECT_FALSE(*free) << "the lock is held";
    return;
  }
  EXPECT_THAT(taken, failed_with(row.failure(path)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ControlLockTest,
    ::testing::Values(LockRow{"MissingFoldersAreMade",
                              [](const TempDir& temp) {
                                return temp.path() / "a" / "b" / "lumetra.lock";
                              },
                              nullptr},
                      LockRow{"AFileWhereTheFolderGoes",
                              [](const TempDir& temp) {
                                temp.write("install", "a file where the install folder goes");
                                return temp.path() / "install" / "lumetra.lock";
                              },
                              [](const fs::path& path) {
                                return "cannot create folder " + path.parent_path().string() +
                                       ": Not a directory";
                              }},
                      LockRow{"AFolderWhereTheLockFileGoes",
                              [](const TempDir& temp) {
                                fs::create_directories(temp.path() / "install" / "lumetra.lock");
                                return temp.path() / "install" / "lumetra.lock";
                              },
                              [](const fs::path& path) {
                                return "failed to lock " + path.string() + ": cannot open " +
                                       path.string() + ": Is a directory";
                              }}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace lumetra::test
