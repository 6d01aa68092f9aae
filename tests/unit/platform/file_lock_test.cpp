/*
 * Exercises an exclusive lock on a file or folder, held by a guard object and released when that
 * guard dies. Opening and locking are separate steps: several guards may be open on one path, but
 * one at a time holds the lock. Contention is created inside the process with a second guard, and
 * across processes with a helper that prints "locked" once it has the lock. Tests with such a
 * holder wait for that line before relying on the lock being taken, then kill the process to free
 * it.
 */
#include "platform/file_lock.hpp"

#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::failed_with;
using test::has_value;
using test::succeeded;

class FileLockTest : public test::TempDirTest {
protected:
  [[nodiscard]] fs::path lock_path() const { return m_temp.path() / "update.lock"; }

  // A lock_holder process that holds the lock on `path`.
  static std::unique_ptr<test::BackgroundProcess> start_holder(const fs::path& path) {
    // The process takes the lock some time after it starts, so having the object does not yet mean
    // that the lock is held; wait_for_line("locked", ...) tells when it is.
    return std::make_unique<test::BackgroundProcess>(test::helper_binary("lock_holder"),
                                                     test::RunOptions{.args = {path.string()}});
  }

  // Polls `done` until it is true or the deadline passes.
  static bool eventually(const std::atomic<bool>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // The flag is read once more, so a change during the last sleep still counts even though the
    // deadline has passed.
    return done;
  }
};

TEST_F(FileLockTest, OpenCreatesTheFileAndNeverTruncates) {
  {
    // The inner scope ends this guard before the file gets its content, so the second open below
    // meets an existing file with no other guard on it.
    auto lock = FileLock::open(lock_path());
    ASSERT_THAT(lock, succeeded());
  }
  EXPECT_TRUE(fs::exists(lock_path()));
  // Nobody else may open it, and so nobody else may hold it.
  EXPECT_EQ(fs::status(lock_path()).permissions(), fs::perms(0600));
  m_temp.write("update.lock", "content");
  auto lock = FileLock::open(lock_path());
  ASSERT_THAT(lock, succeeded());
  ASSERT_THAT(lock->try_lock(), has_value(true));
  EXPECT_EQ(m_temp.read("update.lock"), "content");
}

TEST_F(FileLockTest, OpenNamesThePathWhenItFails) {
  // Opening creates the lock file but not the folder it belongs in, so a missing parent is an
  // error.
  const auto path = m_temp.path() / "missing" / "update.lock";
  EXPECT_THAT(FileLock::open(path),
              failed_with("cannot open " + path.string() + ": No such file or directory"));
}

TEST_F(FileLockTest, AFolderIsLockedAsAWholeWithNoFileMadeInIt) {
  const fs::path folder = m_temp.path() / "folder";
  fs::create_directories(folder);
  auto first = FileLock::open_folder(folder);
  auto second = FileLock::open_folder(folder);
  ASSERT_THAT(first, succeeded());
  ASSERT_THAT(second, succeeded());
  ASSERT_THAT(first->try_lock(), has_value(true));
  // A lock held elsewhere is an ordinary answer, a successful result holding false; errors are
  // kept for real failures.
  EXPECT_THAT(second->try_lock(), has_value(false));
  EXPECT_TRUE(fs::is_empty(folder));
  { const FileLock released = std::move(*first); }
  // The line above moved the guard into a block-scoped object that died at the closing brace,
  // which freed the lock for the second guard.
  EXPECT_THAT(second->try_lock(), has_value(true));

  const fs::path file = m_temp.write("file", "");
  EXPECT_THAT(FileLock::open_folder(file),
              failed_with("cannot open " + file.string() + ": Not a directory"));
  EXPECT_THAT(FileLock::open_folder(m_temp.path() / "missing"),
              failed_with("cannot open " + (m_temp.path() / "missing").string() +
                          ": No such file or directory"));
}

TEST_F(FileLockTest, ExcludesASecondLockInTheSameProcess) {
  auto first = FileLock::open(lock_path());
  auto second = FileLock::open(lock_path());
  ASSERT_THAT(first, succeeded());
  ASSERT_THAT(second, succeeded());
  ASSERT_THAT(first->try_lock(), has_value(true));
  EXPECT_THAT(second->try_lock(), has_value(false));
  // Taking it again through the same guard is fine.
  EXPECT_THAT(first->try_lock(), has_value(true));
  { const FileLock released = std::move(*first); }
  EXPECT_THAT(second->try_lock(), has_value(true));
}

TEST_F(FileLockTest, MovedGuardKeepsTheLock) {
  auto first = FileLock::open(lock_path());
  ASSERT_THAT(first, succeeded());
  ASSERT_THAT(first->try_lock(), has_value(true));
  // Held in an optional so that reset() below can end the guard at a chosen moment, between the
  // two attempts of the other guard.
  std::optional<FileLock> moved(std::move(*first));
  first = fail("moved"); // the moved-from guard dies without releasing
  auto other = FileLock::open(lock_path());
  ASSERT_THAT(other, succeeded());
  EXPECT_THAT(other->try_lock(), has_value(false));
  moved.reset();
  EXPECT_THAT(other->try_lock(), has_value(true));
}

TEST_F(FileLockTest, ExcludesAnotherProcessUntilItDies) {
  auto holder = start_holder(lock_path());
  ASSERT_TRUE(holder->wait_for_line("locked", 10s));
  auto lock = FileLock::open(lock_path());
  ASSERT_THAT(lock, succeeded());
  EXPECT_THAT(lock->try_lock(), has_value(false));
  // Asking twice shows that a refused attempt neither uses up the guard nor changes the answer.
  EXPECT_THAT(lock->try_lock(), has_value(false));
  holder->kill(SIGKILL);
  // The helper was ended by a signal and has no exit code of its own; wait reports that as -1.
  EXPECT_EQ(holder->wait(10s), -1);
  // The OS released the dead holder's lock when it reaped the process.
  EXPECT_THAT(lock->try_lock(), has_value(true));
}

TEST_F(FileLockTest, BlockingLockWaitsForTheHolderToDie) {
  auto holder = start_holder(lock_path());
  ASSERT_TRUE(holder->wait_for_line("locked", 10s));
  auto lock = FileLock::open(lock_path());
  ASSERT_THAT(lock, succeeded());
  std::atomic<bool> locked{false};
  // This is a plain object shared with the waiter thread: the waiter writes it before it sets the
  // flag, and the test reads it only after join.
  Status status;
  std::thread waiter([&] {
    status = lock->lock();
    locked = true;
  });
  // A negative observation: it cannot turn true by mistake, only be missed.
  EXPECT_FALSE(eventually(locked, 200ms));
  holder->kill(SIGKILL);
  EXPECT_TRUE(eventually(locked, 10s));
  waiter.join(); // should it still block, ctest's timeout ends the test
  EXPECT_THAT(status, succeeded());
}

// A wait that can be stopped takes the lock as the blocking one does, and a stop ends it at
// once with the lock still the holder's.
TEST_F(FileLockTest, AStoppableWaitGetsTheLockOrEndsAtTheStop) {
  auto holder = start_holder(lock_path());
  ASSERT_TRUE(holder->wait_for_line("locked", 10s));
  auto lock = FileLock::open(lock_path());
  ASSERT_THAT(lock, succeeded());
  std::stop_source stop;
  std::atomic<bool> ended{false};
  Status status;
  std::thread waiter([&] {
    status = lock->lock(stop.get_token());
    ended = true;
  });
  EXPECT_FALSE(eventually(ended, 200ms));
  // Taken before the stop is requested, so the one-second limit below covers the whole way from
  // the request to the joined thread. The ten seconds given to the polling only bound a failing
  // run.
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_TRUE(eventually(ended, 10s));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_THAT(status, failed_with("stopped waiting for the lock on " + lock_path().string()));

  // A stop source stays stopped once asked, so a token from the first one would end this wait at
  // once. The same guard is used again, which shows that a stopped wait leaves it usable.
  std::stop_source later;
  // Still true from the first wait; without this reset the polling below would succeed before the
  // second thread had the lock.
  ended = false;
  std::thread taker([&] {
    status = lock->lock(later.get_token());
    ended = true;
  });
  holder->kill(SIGKILL);
  EXPECT_TRUE(eventually(ended, 10s));
  taker.join();
  EXPECT_THAT(status, succeeded());
}

TEST_F(FileLockTest, AnotherProcessGetsTheLockWhenTheGuardDies) {
  auto lock = FileLock::open(lock_path());
  ASSERT_THAT(lock, succeeded());
  ASSERT_THAT(lock->try_lock(), has_value(true));
  auto holder = start_holder(lock_path());
  // The helper is started while this process holds the lock, so it must stay silent here. The same
  // helper prints its line once the guard is gone, which shows that it was waiting and had not
  // given up.
  EXPECT_FALSE(holder->wait_for_line("locked", 200ms));
  lock = fail("released"); // the guard dies
  EXPECT_TRUE(holder->wait_for_line("locked", 10s));
}

TEST_F(FileLockTest, DescriptorIsNotInheritedByChildren) {
  auto lock = FileLock::open(lock_path());
  ASSERT_THAT(lock, succeeded());
  ASSERT_THAT(lock->try_lock(), has_value(true));
  // Any child will do; the lock holder of another file stays alive until it is killed.
  auto child = start_holder(m_temp.path() / "other.lock");
  // Besides proving the child is alive, the line means that it is already running its own program.
  // Descriptors marked close-on-exec are gone only from then on; a check made earlier could still
  // see the parent's.
  ASSERT_TRUE(child->wait_for_line("locked", 10s));
  const fs::path fd_dir = fs::path("/proc") / std::to_string(child->pid()) / "fd";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fd_dir)) {
    // With an error code, a descriptor that vanishes during the listing gives an empty target
    // instead of an exception.
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    EXPECT_NE(target, lock_path()) << "descriptor " << entry.path().filename();
    ++seen;
  }
  // Keeps the loop from passing without having looked at anything: standard input, output and
  // error alone make three.
  EXPECT_GE(seen, 3);
}

} // namespace
} // namespace lumetra::platform
