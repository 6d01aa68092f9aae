#pragma once
// The one answer to "is this install's service (or dashboard) running, where, and is it the
// one this install started?". Every command and endpoint that needs to know asks `locate`.
//
// A process is this install's when it passes the identity rule of its kind (`open_managed`)
// and holds the install folder (`platform::folder_hold`), found through its pid file or, when
// the file is lost or names another process, among the running processes of this program,
// whatever port it serves. Holding the folder without the lock, it is stopping. A process of
// the same kind on the asked port that holds another folder is another install's: external,
// reported and never signalled.

#include "platform/process.hpp"
#include "service/service_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lumetra::service {

struct Located {
  enum class State { None, Running, Stopping, External };
  State state = State::None;
  std::optional<platform::ProcessHandle> process; // held in every state but None
  std::optional<std::uint16_t> port;              // the port it serves, where it is known

  // Running or stopping: a process of this install.
  [[nodiscard]] bool ours() const { return state == State::Running || state == State::Stopping; }
  [[nodiscard]] platform::Pid pid() const { return process ? process->pid() : 0; }
};

// The self-started `process` of the install folder `dir`; with `port`, also another install's
// process of that kind on that port.
[[nodiscard]] Located locate(ManagedProcess process, const std::filesystem::path& dir,
                             std::optional<std::uint16_t> port);

// The service of this install (the default install folder) for a caller that names no port:
// its own, or another install's on the port a foreground command addresses.
[[nodiscard]] Located locate_service();

} // namespace lumetra::service
