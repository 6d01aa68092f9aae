/*
 * Makes commands that start a process take turns through a file lock. The lock is first tried
 * without waiting; only when another command holds it does a wait begin, which names the holder
 * and ends after the caller's limit. The open lock goes back inside the returned struct, so the
 * caller decides how long its turn lasts.
 */
#include "service/control_lock.hpp"

#include "common/product.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace lumetra::service {
namespace {

std::string holder_text(std::optional<platform::Pid> holder) {
  return holder ? fmt::format("another {} command (PID {})", product::k_program_name, *holder)
                : fmt::format("another {} command", product::k_program_name);
}

} // namespace

Result<ControlLock> take_control_lock(const std::filesystem::path& path,
                                      std::chrono::milliseconds give_up_after,
                                      const platform::terminal::Reporter& output) {
  LUMETRA_TRY(platform::create_directories(path.parent_path()));
  const std::string failed = fmt::format("failed to lock {}", path.string());
  ControlLock control{LUMETRA_TRY(with_context(platform::FileLock::open(path), failed))};
  // A start that meets no other command ends here, with `waited` still false and nothing printed.
  if (LUMETRA_TRY(with_context(control.lock.try_lock(), failed))) {
    return control;
  }
  control.waited = true;
  const platform::LockWait wait{.on_waiting =
                                    [&](std::optional<platform::Pid> holder) {
                                      output.err(fmt::format("{} waiting for {} to finish…\n",
                                                             output.palette.cyan("…"),
                                                             holder_text(holder)));
                                    },
                                .give_up_after = give_up_after};
  if (auto locked = control.lock.lock(wait); !locked) {
    // Only `LockHeld` is reported as a wait that ran out; other errors keep their cause. The limit
    // is cut to whole seconds, so 2500 ms reads as 2.
    if (const auto* held = locked.error().find<platform::LockHeld>()) {
      return fail(fmt::format(
          "gave up waiting for {} after {} seconds: it holds {}", holder_text(held->holder),
          std::chrono::duration_cast<std::chrono::seconds>(give_up_after).count(), path.string()));
    }
    return fail(std::move(locked.error()).context(failed));
  }
  return control;
}

} // namespace lumetra::service
