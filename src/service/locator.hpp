#pragma once
// The one answer to "is this install's service (or dashboard) running, what is it doing, and
// on which port does a caller reach it?". Every command and endpoint asks it at the moment it
// needs to know: nothing keeps a port worked out earlier.
//
// A process is this install's when it passes the identity rule of its kind (`open_managed`)
// and holds the install folder with its mark (`platform::folder_hold`). The candidates come
// from the kernel in one step, the holders of a mark's lock (`platform::shared_lock_holders`),
// with the process its pid file names; only when the lock table cannot be read are the running
// processes of this program looked through. The service tells its phase and the port it serves
// on its mark (service_phase.hpp), so both hold however its files fare; a dashboard's port is
// the one on its command line. A process of the same kind on the asked port that holds another
// folder is another install's: external, reported and never signalled.

#include "platform/process.hpp"
#include "service/service_files.hpp"
#include "service/service_phase.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lumetra::service {

struct Located {
  enum class State { None, Running, Stopping, External };
  State state = State::None;
  std::optional<platform::ProcessHandle> process; // held in every state but None
  std::optional<std::uint16_t> port;              // the port it serves, where it is known
  // What this install's service says it is doing (Stopping is the state Stopping); none for
  // a dashboard and for what is not ours.
  std::optional<ServicePhase> phase;
  bool recorded = false; // its pid file names it

  // Running or stopping: a process of this install.
  [[nodiscard]] bool ours() const { return state == State::Running || state == State::Stopping; }
  // This install's service, and its runtime has passed its validation.
  [[nodiscard]] bool serving() const { return phase == ServicePhase::Serving; }
  [[nodiscard]] platform::Pid pid() const { return process ? process->pid() : 0; }
};

// The self-started `process` of the install folder `dir`; with `port`, also another install's
// process of that kind on that port.
[[nodiscard]] Located locate(ManagedProcess process, const std::filesystem::path& dir,
                             std::optional<std::uint16_t> port);
// The process `pid` when it is `process` of `dir` (`recorded` is left false).
[[nodiscard]] Located locate_pid(ManagedProcess process, const std::filesystem::path& dir,
                                 std::uint32_t pid);

// Where a port comes from, for the messages that name it.
enum class PortSource { Named, Environment, LastRun, Default, Service };
struct PortChoice {
  std::uint16_t port = 0;
  PortSource source = PortSource::Default;
};
// "`--port`", "LUMETRA_PORT", "the port file", "the default port", "the running service".
[[nodiscard]] std::string_view port_source_name(PortSource source);

// The port a new start of the service of `dir` takes where none of ours runs: the named one,
// else LUMETRA_PORT (8585 when it is set but no port), else the port this install last ran on
// (`read_port`), else 8585.
[[nodiscard]] PortChoice start_port(const std::filesystem::path& dir,
                                    std::optional<std::uint16_t> named);

// The service of `dir` and the port a caller reaches it on: a port the caller names; else,
// while this install's service runs, the port it serves; else `start_port`. Another install's
// service is looked for on `start_port`.
struct ServiceEndpoint {
  Located service;
  PortChoice port;
};
[[nodiscard]] ServiceEndpoint locate_endpoint(const std::filesystem::path& dir,
                                              std::optional<std::uint16_t> named = std::nullopt);
// The port of `locate_endpoint` of the default install folder, for a caller that names none.
[[nodiscard]] std::uint16_t service_port();

} // namespace lumetra::service
