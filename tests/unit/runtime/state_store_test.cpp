/*
 * Exercises the store that keeps the update state in state.json and guards it with update.lock,
 * using real files in temporary directories. A save goes through state.json.tmp and then replaces
 * state.json, so the tests look at both names after successes, failures and planted links. Load
 * failures are checked by message and, where the system is the cause, by error code. Locking is
 * tried between handles, threads and a helper process, with the try form expected to report a busy
 * lock as a successful but empty result.
 */
#include "runtime/state_store.hpp"

#include "support/file_size_limit.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace lumetra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces the whole content of the file. The stream is a temporary, so it is flushed and closed
// before the function returns. Parent directories are not created and a failed write is not
// reported, so callers prepare the directory first.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A state with an active record and an error note, so that round trips cover optional members as
// well.
UpdateState sample_state() {
  auto state = UpdateState::bootstrap(
      RuntimeRecord{"1.0.0", 7, "https://downloads.test/1.0.0", std::string(64, 'c'), 99, 2});
  state.last_error = "note";
  return state;
}

class StateStoreTest : public test::TempDirTest {
protected:
  // Only the path is set up here; the directory does not exist until a save, a lock or the test
  // makes it. It must stay declared before m_store, which is initialised from it.
  fs::path m_dir = m_temp.path() / "data" / "update";
  StateStore m_store{m_dir};
};

TEST_F(StateStoreTest, SavesIntoANewDirectoryAndLoadsTheSameRecord) {
  // A missing state is a successful load without a value, not an error.
  EXPECT_EQ(m_store.load().value(), std::nullopt); // neither directory nor file yet
  const UpdateState state = sample_state();
  ASSERT_TRUE(m_store.save(state));
  EXPECT_EQ(test::read_text(m_dir / "state.json"), state.serialize().value() + "\n");
  EXPECT_EQ(m_store.load().value(), state);
  EXPECT_FALSE(fs::exists(m_dir / "state.json.tmp"));

  // The second save meets an existing state.json, which takes the replacing path that the first
  // one did not.
  UpdateState next = state;
  next.stage(RuntimeRecord{"1.1.0", 8, "u", "s", 1, 3});
  ASSERT_TRUE(m_store.save(next));
  EXPECT_EQ(m_store.load().value(), next);
}

TEST_F(StateStoreTest, DropsUnknownMembersOnTheNextSave) {
  fs::create_directories(m_dir);
  m_temp.write("data/update/state.json",
               R"({"schema_version":1,"phase":"staged","highest_trusted_sequence":3,)"
               R"("last_transition_unix_ms":9,"from_the_future":[1]})");
  const auto state = m_store.load().value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, UpdatePhase::Staged);
  ASSERT_TRUE(m_store.save(*state));
  EXPECT_EQ(test::read_text(m_dir / "state.json").find("from_the_future"), std::string::npos);
}

TEST_F(StateStoreTest, ReportsWhyAStateCannotBeLoaded) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    std::string display;        // the whole message, or its first frame when `os` is set
    // The zero value stands for "no OS error expected" and selects the comparison of the whole
    // message.
    std::errc os = std::errc{}; // the OS error expected below the first frame
  };
  // Builds an arrange step that puts the given text in state.json. The inner lambda copies the
  // text because the parameter is gone by the time the step runs.
  const auto write = [](std::string text) {
    return [text](const fs::path& dir) {
      fs::create_directories(dir);
      write_file(dir / "state.json", text);
    };
  };
  // Positions count from the start of the document: in the phase case, column 38 is the closing
  // quote of "UpToDate", while an empty file fails at column 0 with nothing read.
  const Case cases[] = {
      {"empty file", write(""),
       "runtime update state is not valid JSON: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"other schema",
       write(R"({"schema_version":2,"phase":"checking","highest_trusted_sequence":0,)"
             R"("last_transition_unix_ms":0})"),
       "unsupported runtime update state schema 2"},
      {"display name as phase",
       write(R"({"schema_version":1,"phase":"UpToDate","highest_trusted_sequence":0,)"
             R"("last_transition_unix_ms":0})"),
       "runtime update state is not valid JSON: unknown variant `UpToDate`, expected one of "
       "`up_to_date`, `checking`, `downloading`, `staged`, `restarting`, `validating`, "
       "`updated`, `failed`, `rolled_back`, `update_required` at line 1 column 38"},
      {"state file is a directory",
       [](const fs::path& dir) { fs::create_directories(dir / "state.json"); },
       "failed to read runtime update state", std::errc::is_a_directory},
      {"store directory is a file",
       [](const fs::path& dir) {
         // Only the parent is made, so the store's own path can become a plain file and looking up
         // state.json beneath it fails.
         fs::create_directories(dir.parent_path());
         write_file(dir, "x");
       },
       "failed to read runtime update state", std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    test::TempDir temp(c.name);
    const fs::path dir = temp.path() / "update";
    c.arrange(dir);
    const auto loaded = StateStore(dir).load();
    ASSERT_FALSE(loaded) << c.name;
    // Text that comes from the system can differ between platforms, so those cases compare the
    // first frame and the error code instead of the full display.
    if (c.os == std::errc{}) {
      EXPECT_EQ(loaded.error().display(), c.display) << c.name;
    } else {
      EXPECT_EQ(loaded.error().message(), c.display) << c.name;
      EXPECT_EQ(loaded.error().os_error(), c.os) << c.name << ": " << loaded.error().display();
    }
  }
}

TEST_F(StateStoreTest, AFailedSaveLeavesTheEarlierStateReadable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange; // after the first save
    std::string message;
    // False only where the arrange step itself deletes the earlier state.json, leaving nothing to
    // read back.
    bool earlier_kept = true;
    bool files_end_after_the_document = false; // the save may write no byte past the document
    // The arrange step put a directory at the temporary name, so that name still exists after the
    // failure. In the other cases it must be gone.
    bool temp_is_the_blocker = false;
    bool no_byte_fits = false; // the save may write no byte at all
  };
  const Case cases[] = {
      {"temporary file cannot be created",
       [](const fs::path& dir) { fs::create_directories(dir / "state.json.tmp"); },
       "failed to create temporary runtime update state", true, false, true},
      {"temporary file cannot be written", [](const fs::path&) {},
       "failed to write temporary runtime update state", true, false, false, true},
      {"final line break cannot be written", [](const fs::path&) {},
       "failed to finish temporary runtime update state", true, true},
      {"state file cannot be replaced",
       [](const fs::path& dir) {
         // A directory now occupies the name, and a rename cannot put a regular file over a
         // directory. The temporary file is written in full before this step fails.
         fs::remove(dir / "state.json");
         fs::create_directories(dir / "state.json" / "occupied");
       },
       "failed to atomically replace runtime update state", false},
  };
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "needs /dev/full";
  }
  const UpdateState earlier = sample_state();
  // Has to differ from the earlier state, or loading the earlier one back would not show that the
  // failed save left it alone.
  UpdateState later = earlier;
  later.begin_validation();
  for (const auto& c : cases) {
    test::TempDir temp(c.name);
    const StateStore store(temp.path() / "update");
    ASSERT_TRUE(store.save(earlier));
    c.arrange(temp.path() / "update");
    // The lambda bounds the life of the limit: it covers the save and ends before the checks
    // below, which may need to write output themselves.
    const auto saved = [&] {
      std::optional<test::FileSizeLimit> limit;
      if (c.files_end_after_the_document) {
        // With a document of N bytes the limit is N, so the document fits and the line break, byte
        // N + 1, does not.
        limit.emplace(later.serialize().value().size());
      }
      if (c.no_byte_fits) {
        limit.emplace(1);
      }
      return store.save(later);
    }();
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), c.message) << c.name;
    // More than one frame means the underlying cause was kept below the store's own message.
    EXPECT_NE(saved.error().frames().size(), 1U) << c.name << ": the cause is missing";
    EXPECT_EQ(fs::exists(temp.path() / "update" / "state.json.tmp"), c.temp_is_the_blocker)
        << c.name << ": a failed save removes its temporary file";
    if (c.earlier_kept) {
      EXPECT_EQ(store.load().value(), earlier) << c.name;
    }
  }
}

// Transactions from several threads at once (each its own lock handle, as separate
// processes would be) lose no change: each sees the state the one before it saved.
TEST_F(StateStoreTest, ConcurrentTransactionsLoseNoChange) {
  constexpr int k_threads = 4;
  constexpr int k_changes = 25;
  std::atomic<int> skipped = 0;
  {
    // The enclosing block matters: destroying the vector joins every jthread, so all changes are
    // finished before the state is loaded below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < k_threads; ++t) {
      // The thread number is copied because the loop goes on changing it; the rest is shared by
      // reference and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < k_changes; ++i) {
          const auto bump = [](UpdateState& state, bool) -> Result<bool> {
            ++state.highest_trusted_sequence;
            return true;
          };
          // One thread only tries, as the update check does; a busy lock changes nothing.
          const auto done = m_store.transact(bump, {.try_only = t == 0});
          ASSERT_TRUE(done);
          // A busy lock is a successful result holding false, which is why the assertion above
          // lets it through. Only the trying thread is expected to get here.
          if (!*done) {
            ++skipped;
          }
        }
      });
    }
  }
  // Four threads with 25 changes make 100; if 7 attempts met a busy lock, the sequence must be 93.
  // A lost update would leave it lower.
  EXPECT_EQ(m_store.load().value()->highest_trusted_sequence,
            static_cast<std::uint64_t>(k_threads * k_changes - skipped));
}

// Links at the state's name and at its temporary's are replaced, never written through.
TEST_F(StateStoreTest, ASaveReplacesLinksInsteadOfWritingThroughThem) {
  const fs::path outside = m_temp.path() / "outside.txt";
  const UpdateState sample = sample_state();
  for (const char* name : {"state.json", "state.json.tmp"}) {
    // Restores the target for each round, so damage seen in one round cannot come from the other.
    write_file(outside, "someone else's file\n");
    ASSERT_TRUE(m_store.save(sample));
    // Frees the name for the link. A finished save leaves no temporary file, and removing a name
    // that does not exist is not an error.
    fs::remove(m_dir / name);
    fs::create_symlink(outside, m_dir / name);
    ASSERT_TRUE(m_store.save(sample)) << name;
    EXPECT_EQ(test::read_text(outside), "someone else's file\n") << name;
    // Checked in both rounds, since a link kept at the temporary name would itself be moved to
    // state.json by the rename.
    EXPECT_FALSE(fs::is_symlink(m_dir / "state.json")) << name;
    EXPECT_EQ(m_store.load().value(), sample) << name;
  }
}

TEST_F(StateStoreTest, RefusesToSaveOrLockWhereItCannot) {
  write_file(m_temp.path() / "file", "x");
  // One component of this path is a regular file, so no directory can be created beneath it.
  const StateStore under_a_file(m_temp.path() / "file" / "update");
  UpdateState bad_text = sample_state();
  // The byte 0xff never occurs in valid UTF-8.
  bad_text.active->version = "\xff";
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // Generic because saving, locking and trying to lock return different result types. This one
  // gives the full text; the next gives only the first frame, for failures with a system cause
  // below it.
  const auto message_of = [](const auto& result) {
    return result ? std::string("ok") : result.error().display();
  };
  const auto first_frame = [](const auto& result) {
    return result ? std::string("ok") : result.error().message();
  };
  // Must precede the table, since every call in it runs while the array is being initialised.
  fs::create_directories(m_dir / "update.lock");
  const Case cases[] = {
      {"save without a parent", message_of(StateStore("").save(sample_state())),
       "runtime update state path has no parent"},
      {"save under a file", first_frame(under_a_file.save(sample_state())),
       "failed to create runtime update state directory"},
      {"save with text that is not UTF-8", message_of(m_store.save(bad_text)),
       "failed to serialize runtime update state: text of `version` is not valid UTF-8"},
      {"lock without a parent", message_of(StateStore("").acquire_lock()),
       "runtime update lock path has no parent"},
      {"lock under a file", first_frame(under_a_file.try_acquire_lock()),
       "failed to create runtime update lock directory"},
      {"lock file is a directory", first_frame(m_store.acquire_lock()),
       "failed to open runtime update lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.expected) << c.name;
  }
}

TEST_F(StateStoreTest, LockCreatesAnEmptyLockFileAndIsPerHandle) {
  {
    auto held = m_store.acquire_lock();
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_TRUE(fs::is_regular_file(m_dir / "update.lock"));
    // A second handle in the same process is refused like another process would be.
    auto again = m_store.try_acquire_lock();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_FALSE(*again);
  }
  // The first lock was released at the end of the block, so the same attempt now succeeds. The
  // lock file itself stays behind, still empty.
  auto after = m_store.try_acquire_lock();
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  EXPECT_EQ(fs::file_size(m_dir / "update.lock"), 0U);
}

TEST_F(StateStoreTest, LockExcludesAnotherProcess) {
  // Nothing has made the store directory yet, and the helper is given only the path of the lock
  // file.
  fs::create_directories(m_dir);
  std::future<Result<UpdateLock>> waiting; // destroyed after the holder, which frees it
  test::BackgroundProcess holder(test::helper_binary("lock_holder"),
                                 {.args = {(m_dir / "update.lock").string()}});
  // Waiting for the helper's line rules out a race in which this process would take the lock
  // first.
  ASSERT_TRUE(holder.wait_for_line("locked", 10s));

  auto tried = m_store.try_acquire_lock();
  ASSERT_TRUE(tried) << tried.error().display();
  EXPECT_FALSE(*tried);

  // The explicit async policy is needed: a deferred call would not start by itself, and the timed
  // wait would report "deferred" instead of a timeout.
  waiting = std::async(std::launch::async, [this] { return m_store.acquire_lock(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // SIGKILL gives the helper no chance to unlock, so the waiter can proceed only because the
  // system drops the lock with the process.
  holder.kill(SIGKILL);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(StateStoreTest, AnotherProcessWaitsForTheHeldLock) {
  auto held = m_store.acquire_lock();
  ASSERT_TRUE(held) << held.error().display();
  test::BackgroundProcess holder(test::helper_binary("lock_holder"),
                                 {.args = {(m_dir / "update.lock").string()}});
  // The helper has to stay silent while the lock is held here; its line appears only after the
  // release below.
  EXPECT_FALSE(holder.wait_for_line("locked", 300ms));
  held = std::unexpected(Error("dropped")); // releases the lock
  ASSERT_TRUE(holder.wait_for_line("locked", 10s));
  // Confirms that the lock really moved to the helper, which is still running and holding it.
  auto tried = m_store.try_acquire_lock();
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
}

} // namespace
} // namespace lumetra::runtime
