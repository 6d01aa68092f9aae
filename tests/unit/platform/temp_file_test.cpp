/*
 * Exercises TempFile against a real folder: content is written to a temporary file and reaches the
 * destination on commit, by a rename or by an exchange that sets the earlier file aside. The
 * replace_content helper runs create, write and commit in that order for cases about the end
 * result; a case that looks between the steps holds the object itself. Many cases also list the
 * folder afterwards, so a stray temporary fails them just as wrong content does.
 */
#include "platform/temp_file.hpp"

#include "support/file_size_limit.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;
using test::failed_with;
using test::succeeded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Writes `bytes` to `path` through a temporary file.
Status replace_content(const fs::path& path, std::string_view bytes,
                       TempName naming = TempName::Unique, unsigned permissions = 0644) {
  // LUMETRA_TRY returns the error to the caller at once. The local object then dies uncommitted,
  // which is what removes the temporary file after a failed write.
  TempFile temp = LUMETRA_TRY(TempFile::create(path, "tmp", naming, permissions));
  LUMETRA_TRY(temp.write(bytes));
  return temp.commit();
}

class TempFileTest : public test::TempDirTest {
protected:
  // The set sorts the names, so ElementsAre can list them in order although a directory iterator
  // gives no fixed order.
  static std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(TempFileTest, CommitCreatesAndReplacesTheFile) {
  const auto path = m_temp.path() / "state.json";
  // The first pass creates the file and the later ones replace it. The last content is empty, so
  // any remainder of the longer second text would show.
  for (const std::string content : {"first", "a longer second content", ""}) {
    ASSERT_THAT(replace_content(path, content), succeeded());
    EXPECT_EQ(test::read_text(path), content);
    EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
  }
  ASSERT_THAT(replace_content(path, "fixed", TempName::Fixed), succeeded());
  EXPECT_EQ(test::read_text(path), "fixed");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
}

TEST_F(TempFileTest, NamesItsFileBesideTheDestination) {
  const auto path = m_temp.path() / "lumetra_mcp";
  // Both objects are alive at once for the same destination and suffix, so their names must differ
  // by more than the process id.
  auto a = TempFile::create(path, "download");
  auto b = TempFile::create(path, "download");
  ASSERT_THAT(a, succeeded());
  ASSERT_THAT(b, succeeded());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path(), m_temp.path());
  // The name is destination, suffix, process id and a number, joined by dots. The orphan cleanup
  // below depends on this shape to tell whose file it sees.
  EXPECT_THAT(a->path().filename().string(),
              MatchesRegex("lumetra_mcp\\.download\\." + std::to_string(::getpid()) + "\\.[0-9]+"));

  // A fixed name truncates what an earlier writer left.
  m_temp.write("state.json.tmp", "left by an earlier save");
  // A fixed name has neither process id nor number, so a second writer meets the same file instead
  // of getting its own.
  auto fixed = TempFile::create(m_temp.path() / "state.json", "tmp", TempName::Fixed);
  ASSERT_THAT(fixed, succeeded());
  EXPECT_EQ(fixed->path(), m_temp.path() / "state.json.tmp");
  EXPECT_EQ(test::read_text(fixed->path()), "");
}

TEST_F(TempFileTest, AnUncommittedFileIsDiscarded) {
  const auto path = m_temp.write("state.json", "old");
  for (const TempName naming : {TempName::Unique, TempName::Fixed}) {
    {
      // No commit follows: the inner scope ends with the new bytes written, and the destructor has
      // to remove the file.
      auto temp = TempFile::create(path, "tmp", naming);
      ASSERT_THAT(temp, succeeded());
      ASSERT_THAT(temp->write("new"), succeeded());
      EXPECT_TRUE(fs::exists(temp->path()));
    }
    EXPECT_EQ(test::read_text(path), "old");
    EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
  }
  auto temp = TempFile::create(path, "tmp");
  ASSERT_THAT(temp, succeeded());
  // After discard the object still exists but has nothing to commit. The commit must report an
  // error rather than touch the destination.
  temp->discard();
  EXPECT_FALSE(fs::exists(temp->path()));
  EXPECT_THAT(temp->commit(), failed_with(StartsWith("cannot")));
  EXPECT_EQ(test::read_text(path), "old");
}

TEST_F(TempFileTest, AnUnnamedFileIsInTheFolderOnlyOnceCommitted) {
  const auto path = m_temp.write("mcp.json", "old");
  // The pass without a commit comes first, while the destination still holds "old"; the pass with
  // one then replaces it.
  for (const bool commits : {false, true}) {
    {
      auto temp = TempFile::create(path, "tmp", TempName::Unnamed, 0600);
      ASSERT_THAT(temp, succeeded());
      ASSERT_THAT(temp->write("new"), succeeded());
      ASSERT_THAT(temp->flush(), succeeded());
      // Even after write and flush the folder lists the destination alone. The object can still
      // tell a path, the name it would use, and that has the same shape as a unique name.
      EXPECT_THAT(entries(m_temp.path()), ElementsAre("mcp.json")) << "nothing named yet";
      EXPECT_THAT(temp->path().filename().string(),
                  MatchesRegex("mcp\\.json\\.tmp\\." + std::to_string(::getpid()) + "\\.[0-9]+"));
      if (commits) {
        ASSERT_THAT(temp->commit(), succeeded());
      }
    }
    EXPECT_EQ(test::read_text(path), commits ? "new" : "old");
    EXPECT_THAT(entries(m_temp.path()), ElementsAre("mcp.json"));
  }
  // The mode given to create ends up on the destination once the commit has replaced the file. The
  // mask drops the file type and compares the permission bits alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(TempFileTest, OrphanedTemporariesAreThoseWhoseProcessIsGone) {
  const auto path = m_temp.write("mcp.json", "{}");
  // Well above any process id this system gives (pid_max is at most 2^22).
  const std::string gone = "mcp.json.tmp.4194305.0";
  const std::string running = "mcp.json.tmp." + std::to_string(::getpid()) + ".3";
  // Of the four names one may go: 4194305 is above 2^22 = 4194304, so no process has it. The
  // second carries this live process's id, the third has no id after the suffix, and the fourth
  // has another suffix.
  for (const std::string& name :
       {gone, running, std::string("mcp.json.tmp.notes"), std::string("mcp.json.bak.1.0")}) {
    m_temp.write(name, "left");
  }
  remove_orphaned_temporaries(path, "tmp");
  EXPECT_THAT(entries(m_temp.path()),
              ElementsAre("mcp.json", "mcp.json.bak.1.0", running, "mcp.json.tmp.notes"));
}

TEST_F(TempFileTest, AFailedWriteKeepsTheOldContentAndLeavesNoFile) {
  const auto path = m_temp.write("state.json", "old");
  Status status;
  {
    // The limit applies to the whole process, so it lives in its own scope and is lifted before
    // the checks read and list files. Of the 4096 bytes at most 16 fit, and the write fails with
    // EFBIG.
    const test::FileSizeLimit limit(16);
    status = replace_content(path, std::string(4096, 'n'));
  }
  // The message names the temporary file, not the destination; its process id and number vary, so
  // the match stops at the suffix.
  EXPECT_THAT(status, failed_with(StartsWith("cannot write " + path.string() + ".tmp.")));
  EXPECT_THAT(status, failed_with(HasSubstr(": File too large")));
  EXPECT_EQ(test::read_text(path), "old");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
}

TEST_F(TempFileTest, AFailedRenameLeavesTheTargetAndNoFile) {
  // The target is a folder that is not empty: the file cannot be moved over it.
  const auto target = m_temp.path() / "state.json";
  // Writing the nested file makes `state.json` a folder. The write to the temporary still
  // succeeds, so the failure comes from the rename in commit.
  m_temp.write("state.json/keep", "kept");
  const Status status = replace_content(target, "new");
  EXPECT_THAT(status, failed_with(StartsWith("cannot rename " + target.string() + ".tmp.")));
  EXPECT_EQ(m_temp.read("state.json/keep"), "kept");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("state.json"));
}

TEST_F(TempFileTest, AParentThatIsAFileFailsWithoutChangingIt) {
  const auto file = m_temp.write("plain", "content");
  // A path that goes through a plain file gives ENOTDIR, so no temporary can be made beside such a
  // destination.
  EXPECT_THAT(replace_content(file / "state.json", "new"),
              failed_with(HasSubstr(": Not a directory")));
  EXPECT_EQ(test::read_text(file), "content");
  EXPECT_THAT(entries(m_temp.path()), ElementsAre("plain"));
}

TEST_F(TempFileTest, SetsThePermissionsAndWorksInTheCurrentFolder) {
  const auto path = m_temp.path() / "secret";
  ASSERT_THAT(replace_content(path, "x", TempName::Unique, 0600), succeeded());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto previous = fs::current_path();
  // The current folder belongs to the whole process. It is put back before the assertion on the
  // status, because a failing ASSERT leaves the function and later tests would run in a folder
  // that is about to vanish.
  fs::current_path(m_temp.path());
  const Status status = replace_content("relative.txt", "here");
  fs::current_path(previous);
  ASSERT_THAT(status, succeeded());
  EXPECT_EQ(m_temp.read("relative.txt"), "here");
}

// A destination reached through links keeps its links: the file they lead to is replaced,
// from a temporary file beside that file.
TEST_F(TempFileTest, ThroughALinkTheLinksTargetIsReplaced) {
  const auto target = m_temp.write("real/state.json", "old");
  fs::create_directories(m_temp.path() / "links");
  const auto first = m_temp.path() / "links" / "first";
  const auto link = m_temp.path() / "links" / "state.json";
  // The chain has two steps, links/state.json to links/first to real/state.json. The second target
  // is relative and must be resolved from the folder of the link, not from the current folder.
  fs::create_symlink("../real/state.json", first);
  fs::create_symlink("first", link);
  auto temp = TempFile::create(link, "tmp");
  ASSERT_THAT(temp, succeeded());
  // The path is compared as it was joined, with its `..` kept; a normalized path would name the
  // same folder but fail this check.
  EXPECT_EQ(temp->path().parent_path(), m_temp.path() / "links" / ".." / "real");
  ASSERT_THAT(temp->write("new"), succeeded());
  ASSERT_THAT(temp->commit(), succeeded());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(first));
  EXPECT_EQ(test::read_text(link), "new");
  EXPECT_EQ(test::read_text(target), "new");
  EXPECT_THAT(entries(m_temp.path() / "real"), ElementsAre("state.json"));
}

// An exchange leaves what was at the destination in the caller's hands, under the temporary's
// name, to remove or put back; a name expected free or taken is taken only while it is so.
TEST_F(TempFileTest, AnExchangeSetsAsideWhatWasThere) {
  // The callback passed to commit_exchange returns a Status; this one is a success, so it does not
  // stop the exchange.
  const auto never_mind = [] { return Status(); };
  struct Case {
    const char* name;
    bool file_there;
    Destination expected;
    bool through_link;
    std::optional<std::errc> refused; // the commit fails with this, leaving everything as it was
  };
  // The first three rows state correctly what is at the destination. The last two state the
  // opposite, as if another process had made or removed the file in between, and must be refused.
  for (const Case& c :
       {Case{"a file there", true, Destination::Existing, false, std::nullopt},
        Case{"a file through a link", true, Destination::Existing, true, std::nullopt},
        Case{"a free name", false, Destination::Missing, false, std::nullopt},
        Case{"a file made meanwhile", true, Destination::Missing, false, std::errc::file_exists},
        Case{"a file removed meanwhile", false, Destination::Existing, false,
             std::errc::no_such_file_or_directory}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = m_temp.path() / c.name;
    fs::create_directories(dir);
    const fs::path file = dir / "mcp.json";
    if (c.file_there) {
      // The fixture's write takes a path relative to its folder, hence the conversion from the
      // full path.
      m_temp.write(fs::relative(file, m_temp.path()).string(), "theirs");
    }
    const fs::path name = c.through_link ? dir / "link.json" : file;
    if (c.through_link) {
      fs::create_symlink("mcp.json", name);
    }
    // The snapshot comes after the file and the link are made and before the temporary exists, so
    // it is the state that a refusal or an undone exchange must return to.
    const std::set<std::string> before = entries(dir);
    auto temp = TempFile::create(name, "tmp", TempName::Unnamed);
    ASSERT_THAT(temp, succeeded());
    ASSERT_THAT(temp->write("ours"), succeeded());
    const Result<Displaced> done = temp->commit_exchange(never_mind, c.expected);
    if (c.refused) {
      ASSERT_FALSE(done.has_value());
      EXPECT_TRUE(done.error().os_error() == *c.refused) << done.error().display();
      temp->discard();
      EXPECT_EQ(entries(dir), before);
      // Where no file was there the listing is unchanged and the file still missing, for which
      // read_text is expected to give an empty string.
      EXPECT_EQ(test::read_text(file), c.file_there ? "theirs" : "");
      continue;
    }
    ASSERT_THAT(done, succeeded());
    EXPECT_EQ(test::read_text(file), "ours");
    // With nothing displaced there is no second file to put back or remove, so the row ends here.
    if (!c.file_there) {
      EXPECT_EQ(*done, Displaced::Nothing);
      EXPECT_THAT(entries(dir), ElementsAre("mcp.json"));
      continue;
    }
    ASSERT_EQ(*done, Displaced::SetAside);
    // After the exchange the temporary's path names the other party's content, no longer the bytes
    // written through this object.
    EXPECT_EQ(test::read_text(temp->path()), "theirs");
    // Put back: ours is aside then, and removed with it.
    ASSERT_THAT(temp->exchange_again(), succeeded());
    EXPECT_EQ(test::read_text(file), "theirs");
    EXPECT_EQ(test::read_text(temp->path()), "ours");
    ASSERT_THAT(temp->remove_set_aside(), succeeded());
    EXPECT_EQ(entries(dir), before);
    // With a link the exchange happened at the file it leads to; the link itself must still be a
    // link.
    EXPECT_EQ(fs::is_symlink(name), c.through_link);
  }
}

// A file set aside is someone else's: it stays when the object dies without a decision.
TEST_F(TempFileTest, AFileSetAsideOutlivesItsObject) {
  const fs::path file = m_temp.write("mcp.json", "theirs");
  // Declared outside the scope so that the path can still be read once the object is gone.
  fs::path aside;
  {
    auto temp = TempFile::create(file, "tmp", TempName::Unnamed);
    ASSERT_THAT(temp, succeeded());
    ASSERT_THAT(temp->write("ours"), succeeded());
    const auto done = temp->commit_exchange([] { return Status(); }, Destination::Existing);
    ASSERT_THAT(done, succeeded());
    ASSERT_EQ(*done, Displaced::SetAside);
    aside = temp->path();
  }
  EXPECT_EQ(test::read_text(file), "ours");
  EXPECT_EQ(test::read_text(aside), "theirs");
}

TEST_F(TempFileTest, ReadersSeeTheOldOrTheNewContentNeverAMix) {
  const auto path = m_temp.path() / "state.json";
  // The two contents differ in length and letter, so a cut, empty or blended read equals neither
  // of them.
  const std::string old_content(30000, 'o');
  const std::string new_content(50000, 'n');
  ASSERT_THAT(replace_content(path, old_content), succeeded());
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      const auto content = read_file(path, k_max_state_file_bytes);
      // A failed read counts as well: the name must lead to a complete file at each moment, with
      // no gap between the old and the new one.
      if (!content || (*content != old_content && *content != new_content)) {
        ++mixed;
      }
    }
  });
  // The file starts with the old content, so even rounds write the new one and odd rounds the old,
  // and each commit really changes what a reader sees.
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(replace_content(path, i % 2 == 0 ? new_content : old_content), succeeded());
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
}

} // namespace
} // namespace lumetra::platform
