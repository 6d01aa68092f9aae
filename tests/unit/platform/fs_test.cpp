/*
 * Checks the file helpers: bounded whole-file reads, renaming over a target, making private
 * folders, and an open file object with explicit sync and close. Failures come back as results,
 * and the tests compare their messages, which name the path concerned and mostly carry the
 * system's own text. Reads take a byte limit from the caller, and the same file may pass or fail
 * depending on it. Each test works on real files, mostly in its own temporary folder.
 */
#include "platform/fs.hpp"

#include "support/file_size_limit.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;
using test::failed_with;
using test::has_value;
using test::succeeded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FsTest : public test::TempDirTest {
protected:
  // Names of the entries of a folder.
  static std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(FsTest, ReadFileGivesEveryByte) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Since 7 is odd, i * 7 cut to a byte runs through all 256 values before it repeats, so zero
    // bytes and line breaks are in the data. For example, i = 37 gives 259, stored as 3.
    bytes[i] = static_cast<char>(i * 7);
  }
  const auto path = m_temp.write("data.bin", bytes);
  // The limit equals the file's size: it is inclusive, and only a larger file is refused.
  EXPECT_THAT(read_file(path, bytes.size()), has_value(bytes));
  EXPECT_THAT(read_file(m_temp.write("empty", ""), 0), has_value(""));
}

// A /proc file shows a size of 0: it is read to its end, under the limit all the same.
TEST_F(FsTest, ReadFileReadsASystemFileOfUnknownSizeToItsEnd) {
  const auto status = read_file("/proc/self/status", k_max_user_file_bytes);
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_THAT(*status, StartsWith("Name:"));
  EXPECT_THAT(*status, HasSubstr("\nPid:\t" + std::to_string(::getpid()) + "\n"));
  EXPECT_THAT(read_file("/proc/self/status", 16),
              failed_with("cannot read /proc/self/status: it is larger than 16 bytes"));
}

TEST_F(FsTest, ReadFileNamesThePathAndTheOsText) {
  const auto missing = m_temp.path() / "missing.json";
  EXPECT_THAT(read_file(missing, k_max_user_file_bytes),
              failed_with("cannot open " + missing.string() + ": No such file or directory"));
}

// What is not a regular file, or is over its limit, is refused at once with the file's
// name: nothing waits for a FIFO's writer and nothing reads an endless device.
TEST_F(FsTest, ReadFileRefusesSpecialAndOversizedFilesAtOnce) {
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
  const fs::path fifo = m_temp.path() / "mcp.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = m_temp.path() / "zero.json";
  // The link is followed and its target judged, hence the expected message speaks of a device and
  // not of a link.
  fs::create_symlink("/dev/zero", zero);
  const fs::path sparse = m_temp.path() / "sparse.json";
  m_temp.write("sparse.json", "");
  // 2 << 30 is 2 GiB. Growing an empty file this way normally takes up no matching disk space, yet
  // its reported size is over both limits used here.
  fs::resize_file(sparse, 2ULL << 30U);
  // 4097 bytes is one more than the 4 KiB limit, the smallest size it refuses.
  const fs::path big = m_temp.write("lumetra.pid", std::string(4097, '1'));
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "it is a FIFO, not a regular file"}, {zero, "it is a device, not a regular file"},
      {m_temp.path(), "Is a directory"},          {sparse, "it is larger than 4 KiB"},
      {big, "it is larger than 4 KiB"},
  };
  for (const auto& [path, why] : cases) {
    EXPECT_THAT(read_file(path, k_max_number_file_bytes),
                failed_with("cannot read " + path.string() + ": " + why));
  }
  EXPECT_THAT(read_file(sparse, k_max_user_file_bytes), failed_with(HasSubstr("16 MiB")));
  // The very file refused above is read in full once the limit is its exact size.
  EXPECT_THAT(read_file(big, 4097), has_value(std::string(4097, '1')));
}

TEST_F(FsTest, ReplaceFileMovesOverTheTarget) {
  const auto from = m_temp.write("from", "new");
  const auto to = m_temp.write("to", "old");
  ASSERT_THAT(replace_file(from, to), succeeded());
  EXPECT_EQ(test::read_text(to), "new");
  EXPECT_FALSE(fs::exists(from));
  // The first rename already took the source away, so repeating it fails, and the message names
  // both paths.
  EXPECT_THAT(replace_file(from, to), failed_with("cannot rename " + from.string() + " to " +
                                                  to.string() + ": No such file or directory"));
}

TEST_F(FsTest, CreateDirectories) {
  const auto nested = m_temp.path() / "a" / "b" / "c";
  fs::create_directories(m_temp.path() / "a");
  // Set explicitly because the mode from create_directories depends on the umask. 0755 differs
  // from the 0700 given to new folders, so a changed mode on the existing folder would be noticed.
  fs::permissions(m_temp.path() / "a", fs::perms(0755));
  EXPECT_THAT(platform::create_directories(nested), succeeded());
  EXPECT_TRUE(fs::is_directory(nested));
  // The folders it made are the user's alone, whatever the umask; the one it found is kept.
  EXPECT_EQ(fs::status(m_temp.path() / "a" / "b").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(m_temp.path() / "a").permissions(), fs::perms(0755));
  // A folder that is already there counts as success, so callers need not check first.
  EXPECT_THAT(platform::create_directories(nested), succeeded());
  // A regular file stands where a parent folder is needed, so no folder can be made beneath it.
  const auto file = m_temp.write("file", "x");
  EXPECT_THAT(platform::create_directories(file / "sub"),
              failed_with(StartsWith("cannot create folder " + (file / "sub").string() + ": ")));
}

TEST_F(FsTest, FileWritesReadsAndReportsItsSize) {
  const auto path = m_temp.path() / "f";
  {
    auto file = File::open(path, OpenMode::WriteTruncate);
    ASSERT_THAT(file, succeeded());
    ASSERT_THAT(file->write_all("hello world"), succeeded());
    EXPECT_THAT(file->size(), has_value(11u));
    ASSERT_THAT(file->sync(), succeeded());
    ASSERT_THAT(file->close(), succeeded());
    EXPECT_FALSE(file->is_open());
  }
  // This mode keeps existing content, unlike WriteTruncate: the eleven bytes are still there and
  // reading starts at the first.
  auto file = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_THAT(file, succeeded());
  char buffer[5];
  EXPECT_THAT(file->read_some(buffer), has_value(5u));
  // The buffer has no terminating zero, so the length must be passed along.
  EXPECT_EQ(std::string(buffer, 5), "hello");
  auto reader = File::open(path, OpenMode::Read);
  ASSERT_THAT(reader, succeeded());
  // Opening for reading succeeds; it is the write that fails, and its message still names the
  // path.
  EXPECT_THAT(reader->write_all("x"), failed_with(StartsWith("cannot write " + path.string())));
}

} // namespace
} // namespace lumetra::platform
