#pragma once
// The self-started commands: how each background process of this program is started again
// detached, and how its process is known again. The detached start (`self_start_of`) and the
// identity rule (`open_managed`, service_files.hpp) read this one table.

#include "platform/self_start.hpp"
#include "service/service_files.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::service {

// The bound of each of the service's log files, within one run too: past it the file is
// rotated once to "<log>.1".
inline constexpr std::uint64_t k_max_log_bytes = 64ULL * 1024 * 1024;

struct SelfStartedCommand {
  ManagedProcess process;
  std::string_view pid_file;                 // the base name of its pid file
  std::span<const std::string_view> command; // the arguments that name it, before options
  std::string_view out_log;                  // its log files in the install's log folder
  std::string_view err_log;
  platform::LogOpenFailure log_open_failure; // how a log that cannot be opened reads
  std::string_view spawn_failure;            // the context of a start that failed
  bool bounded_logs;                         // each log kept within `k_max_log_bytes`
};

[[nodiscard]] const SelfStartedCommand& self_started(ManagedProcess process);

// The detached start of `process` with `options` after its command, its logs in the log
// folder of `dir`. The service's logs are bounded (its runtime writes what it likes); the
// dashboard writes a few lines of its own and starts no program, so its logs are appended to
// directly.
[[nodiscard]] platform::SelfStart self_start_of(ManagedProcess process,
                                                const std::filesystem::path& dir,
                                                const std::vector<std::string>& options);

} // namespace lumetra::service
