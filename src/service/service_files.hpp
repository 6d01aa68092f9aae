#pragma once
// The files through which the program's processes find one another, and the port rules.
//
// The install directory holds `lumetra.pid` (the running supervisor), `lumetra.port` (its
// port in HTTP mode), `dashboard.pid` (a detached dashboard server) and the service logs.
// Pid and port files hold the decimal number alone, without a sign or a line end; they are
// read trimmed, and a missing, unreadable or invalid file counts as none. Nothing is locked:
// every operation reads or writes the files afresh and the last writer wins.
//

#include "common/error.hpp"
#include "platform/folder_mark.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "runtime/update_state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::service {

inline constexpr std::uint16_t k_default_service_port = platform::k_default_service_port;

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

// Create `dir` with its parents ("failed to create install dir <dir>") and write the number
// in place, truncating the file first ("failed to write <path>").
[[nodiscard]] Status write_pid_for(const std::filesystem::path& dir, std::string_view name,
                                   std::uint32_t pid);
[[nodiscard]] Status write_pid(const std::filesystem::path& dir, std::uint32_t pid);
[[nodiscard]] Status write_port(const std::filesystem::path& dir, std::uint16_t port);

// Removals; every failure (a missing file included) is ignored. `delete_pid` removes the
// service's pid file and then its port file.
void delete_pid(const std::filesystem::path& dir);
void delete_pid_for(const std::filesystem::path& dir, std::string_view name);
void delete_port(const std::filesystem::path& dir);

// Removes the service's port file and then its pid file, each only while the pid file still
// names `pid`: files that a later run wrote are left alone.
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
// True when `open_managed` gives a process.
[[nodiscard]] bool is_process_alive(ManagedProcess process, std::uint32_t pid);
// The process's pid file gives a pid and that pid is alive as that process.
[[nodiscard]] bool is_running(ManagedProcess process, const std::filesystem::path& dir);

// A supervisor of this program that serves an install folder, held.
struct InstallService {
  platform::ProcessHandle process;
  bool stopping = false; // its shutdown has begun: it is on its way out, not running
};

// The live supervisor with this pid when it serves the install folder `dir`: it passes the
// service's identity rule and holds `dir` open (the mark of its `ServiceFilesClaim`). None for
// any other process, the supervisor of another install folder included.
[[nodiscard]] std::optional<InstallService> open_service(const std::filesystem::path& dir,
                                                         std::uint32_t pid);
// The supervisor of this program, of whichever install folder, whose runtime listens on
// `port`: the listener's nearest ancestor that passes the service's identity rule is the
// keeper holding the runtime's tree, and the keeper's parent, when it passes the rule too, is
// the supervisor. None when no supervisor of this program serves the port.
[[nodiscard]] std::optional<platform::ProcessHandle> service_behind_port(std::uint16_t port);

// The service files of one supervisor run on a port. They are written at its start only when
// no live service of ours is recorded, so that a second supervisor never takes the files of
// the running one, and cleared at its end only while they still name it. The claim also
// holds the install folder open, with a shared lock until `leave` (`platform::FolderMark`):
// what tells that this process serves this install, and whether it is on its way out.
class ServiceFilesClaim {
public:
  // Creates the install folder and holds it ("failed to open install dir <dir>"), then writes
  // the pid file, and the port file when `port` is given (a failure of that write is
  // ignored), unless the pid file names a live service other than `pid`: then nothing is
  // written and nothing will be cleared. Fails when the pid file cannot be written.
  [[nodiscard]] static Result<ServiceFilesClaim> take(std::filesystem::path dir, std::uint32_t pid,
                                                      std::optional<std::uint16_t> port);
  ServiceFilesClaim(ServiceFilesClaim&& other) noexcept;
  ServiceFilesClaim& operator=(ServiceFilesClaim&&) = delete;
  ServiceFilesClaim(const ServiceFilesClaim&) = delete;
  ServiceFilesClaim& operator=(const ServiceFilesClaim&) = delete;
  ~ServiceFilesClaim();

  // True when this run wrote the files.
  [[nodiscard]] bool written() const { return m_written; }
  // The run's shutdown has begun: from now on it is stopping, not running. Safe from any
  // thread.
  void leave() const noexcept { m_mark.leave(); }

private:
  ServiceFilesClaim(platform::FolderMark mark, std::filesystem::path dir, std::uint32_t pid,
                    bool written)
      : m_mark(std::move(mark)), m_dir(std::move(dir)), m_pid(pid), m_written(written) {}
  platform::FolderMark m_mark;
  std::filesystem::path m_dir;
  std::uint32_t m_pid = 0;
  bool m_written = false;
};

// The port file of a live service: none when no live pid is recorded (the port file is
// then not read), or when the port file is unreadable or invalid; 0 is a port.
[[nodiscard]] std::optional<std::uint16_t> recorded_port(const std::filesystem::path& dir);

// The port rules take the port a user named as the command line parsed it; the forms over an
// argument list are for the runtime's flag list, which the supervisor reads as it is.
//
// The named port, else LUMETRA_PORT when set (8585 when it is not a valid port), else 8585.
[[nodiscard]] std::uint16_t resolve_port(std::optional<std::uint16_t> named);
// The port a foreground command addresses: `resolve_port` when a port is named or
// LUMETRA_PORT is set; else the recorded port of a live service; else 8585.
[[nodiscard]] std::uint16_t effective_port(std::optional<std::uint16_t> named);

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
  // The port a foreground command addresses: a list that names a port goes by
  // `listen_port`, else `effective_port` of none.
  [[nodiscard]] std::uint16_t addressed_port() const;
};

} // namespace lumetra::service
