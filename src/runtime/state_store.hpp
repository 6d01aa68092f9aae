#pragma once
// The update-state store: `state.json` and its lock file `update.lock` in one directory.
//
// Every change of the state is one transaction, `StateStore::transact`: take the lock, `load`
// (or start from `UpdateState::make_default` when there is no state), apply transitions,
// `save`, drop the lock. The lock is held only for that read and write, never across a
// download or any other wait of unbounded length, so that no start waits for an update.
// Readers that only show the state load it without the lock; a save replaces the file at
// once, so they see the old or the new document whole.

#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "runtime/update_state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace lumetra::runtime {

// The held exclusive lock on `update.lock`. Move-only; dropping it releases the lock and
// closes the file (the OS also releases it when the process ends). The lock belongs to this
// handle: another `acquire_lock` in the same process waits like another process would.
class UpdateLock {
public:
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) noexcept = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() = default;

private:
  friend class StateStore;
  explicit UpdateLock(platform::FileLock lock) : m_lock(std::move(lock)) {}
  platform::FileLock m_lock;
};

// The change of one transaction: applies transitions to the state read under the lock (the
// default state when `stored` is false, there being no state file) and says whether to save
// it. An error ends the transaction without saving.
using StateChange = std::function<Result<bool>(UpdateState& state, bool stored)>;

// How a transaction waits for the lock: as `acquire_lock` does, or not at all (`try_only`).
struct TransactionWait {
  std::stop_token stop;
  std::function<void(std::optional<platform::Pid>)> on_waiting;
  bool try_only = false;
};

class StateStore {
public:
  // Touches no file.
  explicit StateStore(const std::filesystem::path& directory);

  [[nodiscard]] const std::filesystem::path& state_path() const { return m_state_path; }
  [[nodiscard]] const std::filesystem::path& lock_path() const { return m_lock_path; }

  // None when `state.json` (or its directory) does not exist. Errors:
  //   "failed to read runtime update state" (the OS error; also when the file cannot be
  //     examined: only a missing file is no state, so a save never overwrites a state that
  //     was merely unreadable),
  //   "runtime update state is not valid JSON" (the reader's message, with line and column),
  //   "unsupported runtime update state schema N" (no cause).
  [[nodiscard]] Result<std::optional<UpdateState>> load() const;

  // Writes the document and one line break to `state.json.tmp`, flushes it and moves it over
  // `state.json`, creating the directory first. On failure `state.json` keeps its earlier
  // content and `state.json.tmp` is removed. A symbolic link `state.json` (or
  // `state.json.tmp`) is itself replaced; nothing is written through it. Errors, each
  // with its cause: "runtime update state path has no parent", "failed to create runtime
  // update state directory", "failed to serialize runtime update state", "failed to create
  // temporary runtime update state", "failed to write temporary runtime update state",
  // "failed to finish temporary runtime update state", "failed to flush temporary runtime
  // update state", "failed to atomically replace runtime update state".
  [[nodiscard]] Status save(const UpdateState& state) const;

  // Waits without a time limit until the lock is held, or until a stop is requested on
  // `stop`. Errors: "runtime update lock path has no parent", "failed to create runtime
  // update lock directory", "failed to open runtime update lock", "failed to acquire runtime
  // update lock" (also when the stop ended the wait). `on_waiting`, when given, is told once
  // when the lock is still held by another after a second (see `platform::LockWait`).
  [[nodiscard]] Result<UpdateLock>
  acquire_lock(const std::stop_token& stop = {},
               const std::function<void(std::optional<platform::Pid>)>& on_waiting = {}) const;
  // None at once when another handle holds the lock; otherwise as `acquire_lock`.
  [[nodiscard]] Result<std::optional<UpdateLock>> try_acquire_lock() const;

  // The one way to change the state: lock, load or default, `change`, save when it says so,
  // unlock. The state as it stands afterwards (saved or not); none only with `try_only` when
  // another holder has the lock, which then changes nothing. The errors of the lock, the
  // load, the change and the save, as they are.
  [[nodiscard]] Result<std::optional<UpdateState>> transact(const StateChange& change,
                                                            const TransactionWait& wait = {}) const;

private:
  // The common body of the two above: none only when `wait` is false and the lock is busy.
  [[nodiscard]] static Result<std::optional<UpdateLock>>
  open_lock(const std::filesystem::path& lock_path, const std::optional<platform::LockWait>& wait);

  std::filesystem::path m_state_path;
  std::filesystem::path m_lock_path;
};

} // namespace lumetra::runtime
