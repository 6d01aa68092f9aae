/*
 * Keeps the update state on disk and serialises its writers with a lock file. `transact` joins the
 * parts: it takes the lock, loads or defaults the state, hands it to the caller's change and saves
 * it if told to. Both ways of locking end in `open_lock`, which differs only in whether it waits.
 * `save` takes no lock itself, so a caller outside `transact` must hold one to avoid overwriting
 * another writer's change.
 */
#include "runtime/state_store.hpp"

#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

#include <system_error>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

// A failed step of a save, with the step's error as its cause.
std::unexpected<Error> save_failed(Error cause, std::string message) {
  return fail(std::move(cause).context(std::move(message)));
}

} // namespace

StateStore::StateStore(const std::filesystem::path& directory)
    : m_state_path(directory / "state.json"), m_lock_path(directory / "update.lock") {}

Result<std::optional<UpdateState>> StateStore::load() const {
  constexpr auto read_failed = "failed to read runtime update state";
  std::error_code examined;
  (void)std::filesystem::status(m_state_path, examined);
  // The error code tells a missing file from one that cannot be examined; only the first counts as
  // no state.
  if (examined == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (examined) {
    return fail(Error::os(examined)
                    .context(fmt::format("cannot examine {}", m_state_path.string()))
                    .context(read_failed));
  }
  auto bytes = platform::read_file(m_state_path, platform::k_max_state_file_bytes);
  if (!bytes) {
    return fail(std::move(bytes).error().context(read_failed));
  }
  auto state = UpdateState::deserialize(*bytes);
  if (!state) {
    return fail(std::move(state).error().context("runtime update state is not valid JSON"));
  }
  // The number is compared after the whole document was read, so a document of another schema that
  // the reader cannot take is reported as invalid above, not as unsupported here.
  if (state->schema_version != 1) {
    return fail(fmt::format("unsupported runtime update state schema {}", state->schema_version));
  }
  return std::move(*state);
}

Status StateStore::save(const UpdateState& state) const {
  const auto directory = m_state_path.parent_path();
  if (directory.empty()) {
    return fail("runtime update state path has no parent");
  }
  if (auto made = platform::create_directories(directory); !made) {
    return save_failed(std::move(made).error(), "failed to create runtime update state directory");
  }
  // Serialising before the temporary file is created means that a failure here leaves no file to
  // clean up.
  auto document = state.serialize();
  if (!document) {
    return save_failed(std::move(document).error(), "failed to serialize runtime update state");
  }
  // `state.json.tmp`; a failure below removes it (the TempFile's destructor).
  auto temp = platform::TempFile::create(m_state_path, "tmp", platform::TempName::Fixed, 0644,
                                         platform::Links::Replaced);
  if (!temp) {
    return save_failed(std::move(temp).error(), "failed to create temporary runtime update state");
  }
  if (auto written = temp->write(*document); !written) {
    return save_failed(std::move(written).error(),
                       "failed to write temporary runtime update state");
  }
  if (auto finished = temp->write("\n"); !finished) {
    return save_failed(std::move(finished).error(),
                       "failed to finish temporary runtime update state");
  }
  if (auto flushed = temp->flush(); !flushed) {
    return save_failed(std::move(flushed).error(),
                       "failed to flush temporary runtime update state");
  }
  // Comes last on purpose: the real file is replaced only after both writes and the flush have
  // succeeded.
  if (auto replaced = temp->commit(); !replaced) {
    return save_failed(std::move(replaced).error(),
                       "failed to atomically replace runtime update state");
  }
  return {};
}

Result<UpdateLock> StateStore::acquire_lock(
    const std::stop_token& stop,
    const std::function<void(std::optional<platform::Pid>)>& on_waiting) const {
  auto lock = LUMETRA_TRY(
      open_lock(m_lock_path, platform::LockWait{.stop = stop, .on_waiting = on_waiting}));
  // `open_lock` gives none only when it is told not to wait. A wait is passed here, so there is a
  // lock to dereference.
  return std::move(*lock);
}

Result<std::optional<UpdateLock>> StateStore::try_acquire_lock() const {
  return open_lock(m_lock_path, std::nullopt);
}

Result<std::optional<UpdateState>> StateStore::transact(const StateChange& change,
                                                        const TransactionWait& wait) const {
  // Declared first so that it is destroyed last: the lock covers load, change and save on every
  // way out, errors included.
  std::optional<UpdateLock> lock;
  if (wait.try_only) {
    lock = LUMETRA_TRY(try_acquire_lock());
    if (!lock) {
      return std::nullopt;
    }
  } else {
    lock.emplace(LUMETRA_TRY(acquire_lock(wait.stop, wait.on_waiting)));
  }
  auto loaded = LUMETRA_TRY(load());
  const bool stored = loaded.has_value();
  UpdateState state = stored ? std::move(*loaded) : UpdateState::make_default();
  // The change works on a local copy, so an error from it leaves the file untouched. With no state
  // file and a change that answers false, the caller gets the default state and no file is
  // written.
  if (LUMETRA_TRY(change(state, stored))) {
    LUMETRA_TRY(save(state));
  }
  return state;
}

Result<std::optional<UpdateLock>>
StateStore::open_lock(const std::filesystem::path& lock_path,
                      const std::optional<platform::LockWait>& wait) {
  const auto directory = lock_path.parent_path();
  if (directory.empty()) {
    return fail("runtime update lock path has no parent");
  }
  if (auto made = platform::create_directories(directory); !made) {
    return fail(std::move(made).error().context("failed to create runtime update lock directory"));
  }
  auto file = platform::FileLock::open(lock_path);
  if (!file) {
    return fail(std::move(file).error().context("failed to open runtime update lock"));
  }
  // A failure drops `file`, so no handle stays open.
  if (wait) {
    // A default stop token can never be stopped. With no callback either, there is nothing to
    // watch for during the wait, and the plain lock call is used.
    auto locked = wait->stop.stop_possible() || wait->on_waiting ? file->lock(*wait) : file->lock();
    if (!locked) {
      return fail(std::move(locked).error().context("failed to acquire runtime update lock"));
    }
    return UpdateLock(std::move(*file));
  }
  auto taken = file->try_lock();
  if (!taken) {
    return fail(std::move(taken).error().context("failed to acquire runtime update lock"));
  }
  // Two answers are nested here: the outer one says whether the attempt worked, the inner one
  // whether the lock was obtained. A busy lock is therefore a result, not an error.
  if (!*taken) {
    return std::nullopt;
  }
  return UpdateLock(std::move(*file));
}

} // namespace lumetra::runtime
