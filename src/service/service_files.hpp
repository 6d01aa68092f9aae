#pragma once
// The files through which the program's processes find one another, the identity rule of
// their processes, and the reading of a runtime flag list.
//
// The install directory holds `lumetra.pid` (the running supervisor), `lumetra.port` (the port
// this install's service last ran on in HTTP mode, kept after it ends), `dashboard.pid` (a
// detached dashboard server) and the service logs. Pid and port files hold the decimal number
// alone, without a sign or a line end; they are read trimmed, and a missing, unreadable or
// invalid file counts as none. Nothing is locked: every operation reads or writes the files
// afresh and the last writer wins. Which service runs, and on which port, is the locator's
// answer (locator.hpp), which reads the pid file and the service's own sign.

#include "common/error.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "runtime/update_state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::service {

inline constexpr std::uint16_t k_default_service_port = platform::k_default_service_port;

// The environment variable that names the install folder.
inline constexpr std::string_view k_install_dir_env = "LUMETRA_MCP_INSTALL_DIR";
// LUMETRA_MCP_INSTALL_DIR when set and valid UTF-8, used unchanged (an empty value is the
// current folder); else ".lumetra-mcp" in the user's profile folder, or in ".". Creates
// nothing.
[[nodiscard]] std::filesystem::path default_install_dir();
// "lumetra-mcp" in the local application-data folder, or in ".".
[[nodiscard]] std::filesystem::path product_data_dir();
// "logs" in the install directory.
[[nodiscard]] std::filesystem::path log_dir(const std::filesystem::path& dir);
// The update state under the product data directory: none when there is no state file,
// otherwise the store's result unchanged.
[[nodiscard]] Result<std::optional<runtime::UpdateState>> load_update_state();

// The two background processes that keep a pid file.
enum class ManagedProcess { Service, Dashboard };
// The base name of the process's pid file: "lumetra" or "dashboard".
[[nodiscard]] std::string_view pid_file_name(ManagedProcess process);

[[nodiscard]] std::filesystem::path pid_file_path_for(const std::filesystem::path& dir,
                                                      std::string_view name);
[[nodiscard]] std::filesystem::path pid_file_path(const std::filesystem::path& dir);
[[nodiscard]] std::filesystem::path port_file_path(const std::filesystem::path& dir);
// The lock file that one start (or restart) of the process holds at a time: "lumetra.lock"
// or "dashboard.lock".
[[nodiscard]] std::filesystem::path control_lock_path(const std::filesystem::path& dir,
                                                      ManagedProcess process);

// The pid recorded in "<dir>/<name>.pid"; none when the file is missing, unreadable or
// invalid, holds 0, or holds a value that cannot be a process id here (above the largest).
[[nodiscard]] std::optional<std::uint32_t> read_pid_for(const std::filesystem::path& dir,
                                                        std::string_view name);
[[nodiscard]] std::optional<std::uint32_t> read_pid(const std::filesystem::path& dir);

// Creates the install folder `dir` with its parents; "failed to create install dir <dir>"
// over the OS error.
[[nodiscard]] Status create_install_dir(const std::filesystem::path& dir);
// Create `dir` as `create_install_dir` does and write the number atomically ("failed to write
// <path>").
[[nodiscard]] Status write_pid_for(const std::filesystem::path& dir, std::string_view name,
                                   std::uint32_t pid);
[[nodiscard]] Status write_pid(const std::filesystem::path& dir, std::uint32_t pid);
[[nodiscard]] Status write_port(const std::filesystem::path& dir, std::uint16_t port);

// The port this install's service last ran on: its port file; none when it is missing,
// unreadable or invalid, or holds 0, which no service ran on.
[[nodiscard]] std::optional<std::uint16_t> read_port(const std::filesystem::path& dir);

// Removals of a pid file; every failure (a missing file included) is ignored. The port file
// stays: it tells where the next start runs.
void delete_pid(const std::filesystem::path& dir);
void delete_pid_for(const std::filesystem::path& dir, std::string_view name);

// Removes the service's pid file only while it still names `pid`: one that a later run wrote
// is left alone.
void clear_pid_if_matches(const std::filesystem::path& dir, std::uint32_t pid);
// Removes "<dir>/<name>.pid" when it names `pid`.
void clear_pid_if_matches_for(const std::filesystem::path& dir, std::string_view name,
                              std::uint32_t pid);

// The live process of `process` with this pid: a process of this program (under its own
// file name, also after the file was replaced) whose command line is that process's own:
// a supervisor for the service (`serve`, or a runtime flag list, which the launcher hands to
// the supervisor), `dashboard serve` for the dashboard. None for a pid that names any
// other process, another command of this program included. The handle keeps naming the
// process that passed the rule, so that a signal never reaches one that took its id since.
[[nodiscard]] std::optional<platform::ProcessHandle> open_managed(ManagedProcess process,
                                                                  std::uint32_t pid);
// The supervisor of this program, of whichever install folder, whose runtime listens on
// `port`: the listener's nearest ancestor that passes the service's identity rule is the
// keeper holding the runtime's tree, and the keeper's parent, when it passes the rule too, is
// the supervisor. None when no supervisor of this program serves the port.
[[nodiscard]] std::optional<platform::ProcessHandle> service_behind_port(std::uint16_t port);

// The port a run of the supervisor listens on, as its runtime reads the same flags: the named
// port, else LUMETRA_PORT when set (8585 when it is not a valid port), else 8585. Where a port
// is asked of a service that may run, the locator answers (`locate_endpoint`).
[[nodiscard]] std::uint16_t resolve_port(std::optional<std::uint16_t> named);

// The words of a runtime flag list, the one table that its check on the command line, the
// identity rule and `RuntimeFlags::read` go by.
struct RuntimeFlagWord {
  enum class Takes { Nothing, Port, Transport };
  std::string_view word;
  Takes takes = Takes::Nothing;
};
[[nodiscard]] std::span<const RuntimeFlagWord> runtime_flag_words();
// The entry of `word`, when it is a flag word.
[[nodiscard]] const RuntimeFlagWord* find_runtime_flag_word(std::string_view word);

// One reading of a runtime flag list ("--http", "--sse", "http", "sse", "--transport T",
// "--port N", "-p N") or of a supervisor's command line ("serve" and its options as typed:
// HTTP unless "--stdio" or "--sse", "--port N" or "--port=N"). Every reader of such a list
// asks it: the supervisor, the identity rule, the service commands and the bare run.
struct RuntimeFlags {
  enum class Transport { Stdio, Http, Sse };
  Transport transport = Transport::Stdio;
  // The value of the first port flag when it is a valid port (nothing trimmed).
  std::optional<std::uint16_t> port;
  // A port flag appears, whether or not its value is valid.
  bool port_named = false;

  [[nodiscard]] static RuntimeFlags read(const std::vector<std::string>& args);
  // The run listens on a port (HTTP or SSE), not on the standard streams.
  [[nodiscard]] bool on_port() const { return transport != Transport::Stdio; }
  // The port the run listens on: `resolve_port` of the named port.
  [[nodiscard]] std::uint16_t listen_port() const { return resolve_port(port); }
};

} // namespace lumetra::service
