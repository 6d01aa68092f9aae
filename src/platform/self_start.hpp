#pragma once
// Starting this program again as a detached process that writes to log files, as the
// background service and the dashboard are started.

#include "common/error.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::platform {

// How the failure to open a log file reads.
enum class LogOpenFailure {
  OsErrorAlone, // the OS text alone: "Permission denied"
  NamesTheFile, // "failed to open <path>: cannot open <path>: Permission denied"
};

// The name of a log writer's process (its /proc/<pid>/comm). It is a fork of its starter and
// writes its own command line, "lumetra-mcp logs", over the starter's (cut to the length of
// the starter's).
inline constexpr const char* k_log_writer_name = "lumetra-logs";

// A program started detached, and the log writer beside it (0 when its logs are appended to
// directly).
struct DetachedProcess {
  Pid pid = 0;
  Pid log_writer = 0;
};

// A detached start of this program, and the wording of its failures.
struct SelfStart {
  std::vector<std::string> args; // after the program name
  std::filesystem::path log_dir; // created with its missing parents
  std::string out_log;           // the file names in `log_dir` that standard output and
  std::string err_log;           // standard error are appended to, created when missing
  LogOpenFailure log_open_failure = LogOpenFailure::OsErrorAlone;
  std::string spawn_failure; // the context of a start that failed
  // Above 0: each log is kept within this many bytes (`spawn_detached_with_log_bound`);
  // 0: the logs are appended to directly, without a bound.
  std::uint64_t log_limit = 0;
};

// `spawn_detached`, with the output and error streams that are appended files passed through
// a log writer: a process beside the program (never running another program) that holds the
// read ends of pipes in their place and appends what the program and everything it starts
// write; before a write would take a file past `max_bytes` it renames the file to
// "<file>.1", replacing an older copy, and begins a new one. What cannot be written (a full
// disk) is dropped rather than holding the writers up. The writer ends when the last process
// holding the pipes has ended, so once it has ended its files hold all the program wrote.
// Errors: those of `spawn_detached`; "a log bound is at least one byte".
[[nodiscard]] Result<DetachedProcess> spawn_detached_with_log_bound(const SpawnOptions& options,
                                                                    std::uint64_t max_bytes);

// Starts the running program (`executable_path()`) with `start.args` as `spawn_detached`
// does: standard input from the null device, its output appended to the log files, this
// process's environment. Both log files are opened first, so that one that cannot be written
// fails the call before anything runs. The started process's id. Errors: "failed to resolve
// launcher executable path"; "cannot create folder <path>" with the OS error, for the log
// folder; a log file that cannot be opened, as `log_open_failure` says; `spawn_failure` over
// the start's own error.
[[nodiscard]] Result<DetachedProcess> spawn_self_detached(const SelfStart& start);

} // namespace lumetra::platform
