/*
 * Takes exclusive flock locks on a file or a folder and waits for them in one of three ways. A
 * plain lock blocks in flock; a wait with a notice or a bound but no stop blocks too, with a watch
 * thread beside it; a wait that can be stopped polls try_lock. Opening and locking are separate
 * steps, and the destructor gives up both. The lock belongs to the open descriptor, so two
 * FileLocks on one path exclude each other even within one process.
 */
#include "platform/file_lock.hpp"

#include "common/number.hpp"
#include "platform/fs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace lumetra::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // Private to the user: a lock file that others could open, they could hold.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot open {}", path.string()); }));
  }
  return FileLock(fd, path);
}

// A folder cannot be opened for writing, so its lock rests on a read-only descriptor; O_DIRECTORY
// makes the open fail for anything else.
Result<FileLock> FileLock::open_folder(const std::filesystem::path& folder) {
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot open {}", folder.string()); }));
  }
  return FileLock(fd, folder);
}

// The source is left with -1, so its destructor neither unlocks nor closes what has moved here.
FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
    if (m_fd >= 0) {
      (void)::flock(m_fd, LOCK_UN);
      ::close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

FileLock::~FileLock() {
  if (m_fd >= 0) {
    // Unlocking first keeps the release independent of other descriptors of the file.
    (void)::flock(m_fd, LOCK_UN);
    ::close(m_fd);
  }
}

Status FileLock::lock() {
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot lock {}", m_path.string()); }));
    }
  }
  return {};
}

// A token that can never be stopped needs no polling, so it falls back to the blocking wait.
Status FileLock::lock(const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    return lock();
  }
  return lock(LockWait{.stop = stop});
}

namespace {

constexpr auto k_retry = std::chrono::milliseconds(50);
// Sent to a thread blocked in flock to end its wait: its handler does nothing and is set
// without SA_RESTART, so the call returns with EINTR.
constexpr int k_interrupt_signal = SIGURG;

// The handler is set once for the whole process. By default SIGURG is ignored, which would leave
// flock blocked, so the handler must be in place before a watch thread sends the signal.
void install_interrupt_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    (void)::sigaction(k_interrupt_signal, &action, nullptr);
  });
}

} // namespace

// A wait without a stop blocks in flock, as a waiter that /proc/locks lists, while a watch
// thread tells of the wait and ends it at the bound.
Status FileLock::lock_blocking(const LockWait& wait) {
  install_interrupt_handler();
  // Taken here because pthread_self inside the watch thread would name that thread.
  const pthread_t waiter = ::pthread_self();
  const auto began = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::atomic<bool> gave_up = false;
  std::optional<Pid> holder_at_end;
  std::thread watch([&] {
    std::unique_lock guard(mutex);
    // The notice is sent from the watch thread, and only when the lock has not come within
    // notice_after. The mutex is free during the callback, so the waiter can still set done, but
    // the join below waits for the callback to return.
    if (wait.on_waiting && !done_changed.wait_for(guard, wait.notice_after, [&] { return done; })) {
      guard.unlock();
      wait.on_waiting(holder());
      guard.lock();
    }
    if (!wait.give_up_after) {
      return;
    }
    // The bound counts from the start of the wait, not from the notice: with a notice after 1 s
    // and a bound of 5 s, 4 s remain here. When the callback ran past the bound, this ends at
    // once.
    if (done_changed.wait_until(guard, began + *wait.give_up_after, [&] { return done; })) {
      return;
    }
    // Looked up before the waiter is interrupted, so that the error can name who held the lock at
    // the bound.
    holder_at_end = holder();
    gave_up = true;
    // Again until the waiter has seen it: the first may come before it blocks.
    while (!done) {
      (void)::pthread_kill(waiter, k_interrupt_signal);
      (void)done_changed.wait_for(guard, k_retry, [&] { return done; });
    }
  });
  int result = ::flock(m_fd, LOCK_EX);
  // A signal from elsewhere also ends flock with EINTR; without gave_up set, the wait goes on. A
  // lock obtained just as the bound passes still counts as success, since result is tested first
  // below.
  while (result != 0 && errno == EINTR && !gave_up) {
    result = ::flock(m_fd, LOCK_EX);
  }
  // Kept because the mutex, the notification and the join may change errno before the error is
  // built.
  const int error = errno;
  {
    const std::lock_guard guard(mutex);
    done = true;
  }
  done_changed.notify_all();
  watch.join();
  if (result == 0) {
    return {};
  }
  if (gave_up) {
    return fail(Error(fmt::format("timed out waiting for the lock on {}", m_path.string()))
                    .attach(LockHeld{holder_at_end}));
  }
  errno = error;
  return fail(Error::from_errno([&] { return fmt::format("cannot lock {}", m_path.string()); }));
}

Status FileLock::lock(const LockWait& wait) {
  if (!wait.stop.stop_possible()) {
    if (!wait.on_waiting && !wait.give_up_after) {
      return lock();
    }
    // A free lock is taken here without starting a thread.
    if (LUMETRA_TRY(try_lock())) {
      return {};
    }
    return lock_blocking(wait);
  }
  const auto began = std::chrono::steady_clock::now();
  // Without a callback the notice counts as already given, so the empty function is not called.
  bool told = !wait.on_waiting;
  // Only for the wait: it wakes as soon as a stop is requested.
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock guard(mutex);
  // An attempt comes before the tests of time and stop, so a free lock is taken even with a bound
  // of 0 or a stop already requested. With a bound of 120 ms the attempts fall at about 0, 50, 100
  // and 150 ms, and the last one gives up.
  while (true) {
    if (LUMETRA_TRY(try_lock())) {
      return {};
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    if (!told && waited >= wait.notice_after) {
      told = true;
      wait.on_waiting(holder());
    }
    if (wait.give_up_after && waited >= *wait.give_up_after) {
      return fail(Error(fmt::format("timed out waiting for the lock on {}", m_path.string()))
                      .attach(LockHeld{holder()}));
    }
    // The predicate stays false, so this returns after 50 ms or on a stop, not on a stray wakeup.
    std::stop_token stop = wait.stop;
    (void)stopped.wait_for(guard, stop, k_retry, [] { return false; });
    if (stop.stop_requested()) {
      return fail(fmt::format("stopped waiting for the lock on {}", m_path.string()));
    }
  }
}

// False means that another descriptor holds the lock; other failures are errors, and an
// interrupted call is repeated.
Result<bool> FileLock::try_lock() {
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return false;
    }
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot lock {}", m_path.string()); }));
    }
  }
  return true;
}

// Finds the holder by device and inode rather than by path. None means that it could not be told,
// not that the lock is free.
std::optional<Pid> FileLock::holder() const {
  struct stat file {};
  if (::fstat(m_fd, &file) != 0) {
    return std::nullopt;
  }
  // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; a waiter's line has "->" after the
  // number.
  const std::string device =
      fmt::format(" {:02x}:{:02x}:{} ", major(file.st_dev), minor(file.st_dev), file.st_ino);
  // A table that cannot be read or is over 16 MiB becomes an empty text, which ends in none.
  const std::string locks = read_file("/proc/locks", 16 * 1024 * 1024).value_or(std::string());
  std::string_view rest = locks;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The blanks around the device text keep inode 1234 from matching 12345.
    const std::size_t at = line.find(device);
    if (at == std::string_view::npos || line.find("->") != std::string_view::npos) {
      continue;
    }
    // In the sample line above, `at` is the blank before "fd:01:1234" and pid_start the one before
    // "4242", so the text between them is the process id.
    const std::size_t pid_start = line.rfind(' ', at - 1);
    if (pid_start == std::string_view::npos) {
      continue;
    }
    if (const auto pid =
            number::parse_decimal<Pid>(line.substr(pid_start + 1, at - pid_start - 1))) {
      return pid;
    }
  }
  return std::nullopt;
}

} // namespace lumetra::platform
