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
    bytes[i] = static_cast<char>(i * 7);
  }
  const auto path = m_temp.write("data.bin", bytes);
  EXPECT_THAT(read_file(path), has_value(bytes));
  EXPECT_THAT(read_file(m_temp.write("empty", "")), has_value(""));
}

TEST_F(FsTest, ReadFileNamesThePathAndTheOsText) {
  const auto missing = m_temp.path() / "missing.json";
  EXPECT_THAT(read_file(missing),
              failed_with("cannot open " + missing.string() + ": No such file or directory"));
  EXPECT_THAT(read_file(m_temp.path()), failed_with(HasSubstr("Is a directory")));
}

TEST_F(FsTest, WriteAtomicallyCreatesAndReplaces) {
  const auto path = m_temp.path() / "state.json";
  ASSERT_THAT(write_file_atomically(path, "first"), succeeded());
  EXPECT_EQ(test::read_text(path), "first");
  ASSERT_THAT(write_file_atomically(path, "a longer second content"), succeeded());
  EXPECT_EQ(test::read_text(path), "a longer second content");
  ASSERT_THAT(write_file_atomically(path, ""), succeeded());
  EXPECT_EQ(test::read_text(path), "");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
}

TEST_F(FsTest, WriteAtomicallySetsThePermissions) {
  const auto path = m_temp.path() / "secret";
  ASSERT_THAT(write_file_atomically(path, "x", 0600), succeeded());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsTest, WriteAtomicallyInTheCurrentFolder) {
  const auto previous = fs::current_path();
  fs::current_path(m_temp.path());
  const Status status = write_file_atomically("relative.txt", "here");
  fs::current_path(previous);
  ASSERT_THAT(status, succeeded());
  EXPECT_EQ(m_temp.read("relative.txt"), "here");
}

TEST_F(FsTest, FailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const auto path = m_temp.write("state.json", "old");
  Status status;
  {
    const test::FileSizeLimit limit(16);
    status = write_file_atomically(path, std::string(4096, 'n'));
  }
  EXPECT_THAT(status, failed_with(StartsWith("cannot write " + path.string() + ".tmp.")));
  EXPECT_THAT(status, failed_with(HasSubstr(": File too large")));
  EXPECT_EQ(test::read_text(path), "old");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
}

TEST_F(FsTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  // The target is a folder that is not empty: the file cannot be moved over it.
  const auto target = m_temp.path() / "state.json";
  m_temp.write("state.json/keep", "kept");
  const Status status = write_file_atomically(target, "new");
  EXPECT_THAT(status, failed_with(StartsWith("cannot rename " + target.string() + ".tmp.")));
  EXPECT_EQ(m_temp.read("state.json/keep"), "kept");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
}

TEST_F(FsTest, ParentThatIsAFileFailsWithoutChangingIt) {
  const auto file = m_temp.write("plain", "content");
  EXPECT_THAT(write_file_atomically(file / "state.json", "new"),
              failed_with(HasSubstr(": Not a directory")));
  EXPECT_EQ(test::read_text(file), "content");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("plain"));
}

TEST_F(FsTest, ReadersSeeTheOldOrTheNewContentNeverAMix) {
  const auto path = m_temp.path() / "state.json";
  const std::string old_content(30000, 'o');
  const std::string new_content(50000, 'n');
  ASSERT_THAT(write_file_atomically(path, old_content), succeeded());
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      const auto content = read_file(path);
      if (!content || (*content != old_content && *content != new_content)) {
        ++mixed;
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(write_file_atomically(path, i % 2 == 0 ? new_content : old_content), succeeded());
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(FsTest, ReplaceFileMovesOverTheTarget) {
  const auto from = m_temp.write("from", "new");
  const auto to = m_temp.write("to", "old");
  ASSERT_THAT(replace_file(from, to), succeeded());
  EXPECT_EQ(test::read_text(to), "new");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_THAT(replace_file(from, to), failed_with("cannot rename " + from.string() + " to " +
                                                  to.string() + ": No such file or directory"));
}

TEST_F(FsTest, TemporarySiblingsAreUniqueAndBesideThePath) {
  const auto path = m_temp.path() / "state.json";
  const auto a = unique_temp_sibling(path, "tmp");
  const auto b = unique_temp_sibling(path, "tmp");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), m_temp.path());
  EXPECT_THAT(a.filename().string(),
              StartsWith("state.json.tmp." + std::to_string(::getpid()) + "."));
}

TEST_F(FsTest, CreateDirectories) {
  const auto nested = m_temp.path() / "a" / "b" / "c";
  EXPECT_THAT(platform::create_directories(nested), succeeded());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_THAT(platform::create_directories(nested), succeeded());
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
  auto file = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_THAT(file, succeeded());
  char buffer[5];
  EXPECT_THAT(file->read_some(buffer), has_value(5u));
  EXPECT_EQ(std::string(buffer, 5), "hello");
  auto reader = File::open(path, OpenMode::Read);
  ASSERT_THAT(reader, succeeded());
  EXPECT_THAT(reader->write_all("x"), failed_with(StartsWith("cannot write " + path.string())));
}

} // namespace
} // namespace lumetra::platform
