/*
 * Keeps the small files that record a background process, works out how the service and the
 * dashboard are launched, and decides whether a live pid really is one of them. One table
 * describes both processes, and the launch arguments, the file names and the check of a running
 * process's command line all draw on it, so they cannot drift apart. The pid and port files hold
 * plain decimal numbers under the install dir; whatever is read back counts as absent unless it is
 * usable. A recorded pid alone proves little, since the system may have given it to another
 * program, so `open_managed` looks at the process itself before handing out a handle.
 */
#include "service/service_files.hpp"

#include "service/self_started.hpp"

#include "common/number.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/state_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace lumetra::service {
namespace {

// The stem of the service's pid, port and lock files; with another value, the files of a service
// already running would no longer be found.
constexpr std::string_view k_service_name = "lumetra";
constexpr std::string_view k_dashboard_name = "dashboard";

constexpr std::array<std::string_view, 1> k_service_command{"serve"};
constexpr std::array<std::string_view, 2> k_dashboard_command{"dashboard", "serve"};
// The same command through the alias of `dashboard`.
constexpr std::array<std::string_view, 2> k_dashboard_alias_command{"ui", "serve"};

// The size test comes first because `std::equal` reads as many arguments as the command has words:
// `{"dashboard"}` against `{"dashboard", "serve"}` is refused at 1 >= 2.
bool starts_with_command(const std::vector<std::string>& args,
                         std::span<const std::string_view> command) {
  return args.size() >= command.size() && std::equal(command.begin(), command.end(), args.begin());
}

// `self_started` picks entries by position, so the service must stay first and the dashboard
// second.
constexpr std::array<SelfStartedCommand, 2> k_self_started{{
    {ManagedProcess::Service, k_service_name, k_service_command, "stdout.log", "stderr.log",
     platform::LogOpenFailure::NamesTheFile, "failed to spawn detached service", true},
    {ManagedProcess::Dashboard, k_dashboard_name, k_dashboard_command, "dashboard-stdout.log",
     "dashboard-stderr.log", platform::LogOpenFailure::OsErrorAlone,
     "failed to spawn dashboard process", false},
}};

// The bound of each log; builds with the tests let them lower it.
std::uint64_t log_limit() {
#ifdef LUMETRA_TEST_SEAMS
  if (const auto text = platform::get_env("LUMETRA_MCP_TEST_LOG_LIMIT_BYTES")) {
    // A 0 is passed over, because 0 is what `self_start_of` hands on for a process whose logs have
    // no bound.
    if (const auto value = number::parse_decimal<std::uint32_t>(*text); value && *value > 0) {
      return *value;
    }
  }
#endif
  return k_max_log_bytes;
}

// A pid or port file's text, trimmed; none when it cannot be read as UTF-8.
std::optional<std::string> read_number_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, platform::k_max_number_file_bytes);
  if (!bytes || !utf8::is_valid(*bytes)) {
    return std::nullopt;
  }
  // Trimming lets a number followed by a line break still parse, and the copy outlives `bytes`.
  return std::string(strings::trim(*bytes));
}

// The system error under `message` when there is one, else the whole error.
Error with_os_cause(const Error& error, std::string message) {
  // Taking the bare system error drops the text of the layers between, so the message reads as the
  // caller's words and then the cause.
  if (const std::error_code code = error.os_error()) {
    return Error::os(code).context(std::move(message));
  }
  return Error(error).context(std::move(message));
}

Status write_number(const std::filesystem::path& dir, const std::filesystem::path& path,
                    std::uint64_t value) {
  LUMETRA_TRY(create_install_dir(dir));
  // The lambda gathers a failed create, write or commit into one status, so that each is reported
  // below as a failure to write `path` rather than the temporary file.
  auto written = [&]() -> Status {
    // A reader sees the old number or the new one, never an empty or half-written file.
    // A link at the name is replaced, never written through.
    auto temp = LUMETRA_TRY(platform::TempFile::create(path, "tmp", platform::TempName::Unique,
                                                       0644, platform::Links::Replaced));
    LUMETRA_TRY(temp.write(std::to_string(value)));
    return temp.commit();
  }();
  if (!written) {
    return fail(with_os_cause(written.error(), fmt::format("failed to write {}", path.string())));
  }
  return {};
}

// A file that is already gone is no error here, and a removal that fails goes unreported.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The command lines that run a supervisor: `serve ...`, and a runtime flag list (the program
// entered that way runs the supervisor, as `serve` does). Any other leading flag (help,
// version, or an argument of another program of this name) is not one.
bool is_supervisor_command(const std::vector<std::string>& args) {
  return !args.empty() &&
         (args.front() == "serve" || find_runtime_flag_word(args.front()) != nullptr);
}

} // namespace

Status create_install_dir(const std::filesystem::path& dir) {
  if (auto created = platform::create_directories(dir); !created) {
    return fail(with_os_cause(created.error(),
                              fmt::format("failed to create install dir {}", dir.string())));
  }
  return {};
}

std::filesystem::path default_install_dir() {
  if (auto value = platform::get_env(k_install_dir_env)) {
    return std::filesystem::path(*value);
  }
  // Without a profile folder the result is relative, `./.lumetra-mcp`, and so depends on the
  // working directory.
  const auto profile = platform::profile_dir().value_or(std::filesystem::path("."));
  return profile / ".lumetra-mcp";
}

std::filesystem::path product_data_dir() {
  return runtime::product_data_dir();
}

std::filesystem::path log_dir(const std::filesystem::path& dir) {
  return dir / "logs";
}

Result<std::optional<runtime::UpdateState>> load_update_state() {
  return runtime::StateStore(runtime::update_state_dir()).load();
}

const SelfStartedCommand& self_started(ManagedProcess process) {
  // Every value other than Service gets the dashboard's entry, so a further kind of process needs
  // a case here as well as a row in the table.
  return process == ManagedProcess::Service ? k_self_started[0] : k_self_started[1];
}

platform::SelfStart self_start_of(ManagedProcess process, const std::filesystem::path& dir,
                                  const std::vector<std::string>& options) {
  const SelfStartedCommand& command = self_started(process);
  // The command words must lead: `open_managed` later recognises the process by them. A service
  // start on port 8080 gives `serve --http --port 8080`.
  std::vector<std::string> args(command.command.begin(), command.command.end());
  args.insert(args.end(), options.begin(), options.end());
  return {.args = std::move(args),
          .log_dir = log_dir(dir),
          .out_log = std::string(command.out_log),
          .err_log = std::string(command.err_log),
          .log_open_failure = command.log_open_failure,
          .spawn_failure = std::string(command.spawn_failure),
          .log_limit = command.bounded_logs ? log_limit() : 0};
}

std::string_view pid_file_name(ManagedProcess process) {
  return self_started(process).pid_file;
}

std::filesystem::path pid_file_path_for(const std::filesystem::path& dir, std::string_view name) {
  return dir / fmt::format("{}.pid", name);
}

std::filesystem::path pid_file_path(const std::filesystem::path& dir) {
  return pid_file_path_for(dir, k_service_name);
}

std::filesystem::path port_file_path(const std::filesystem::path& dir) {
  return dir / fmt::format("{}.port", k_service_name);
}

// Each process has a lock of its own, `lumetra.lock` or `dashboard.lock`, so a command on one does
// not wait for a command on the other.
std::filesystem::path control_lock_path(const std::filesystem::path& dir, ManagedProcess process) {
  return dir / fmt::format("{}.lock", pid_file_name(process));
}

// A missing file, text that is no number and a pid out of range all give the same empty result, so
// callers cannot tell them apart.
std::optional<std::uint32_t> read_pid_for(const std::filesystem::path& dir, std::string_view name) {
  const auto text = read_number_text(pid_file_path_for(dir, name));
  if (!text) {
    return std::nullopt;
  }
  const auto pid = number::parse_decimal<std::uint32_t>(*text);
  // 0 and values past the system's largest pid name no process; the range check also keeps
  // every value that could address a group or all processes away from the callers.
  if (!pid || !platform::is_pid_in_range(*pid)) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::uint32_t> read_pid(const std::filesystem::path& dir) {
  return read_pid_for(dir, k_service_name);
}

Status write_pid_for(const std::filesystem::path& dir, std::string_view name, std::uint32_t pid) {
  return write_number(dir, pid_file_path_for(dir, name), pid);
}

Status write_pid(const std::filesystem::path& dir, std::uint32_t pid) {
  return write_pid_for(dir, k_service_name, pid);
}

// A 0 is written as given, but `read_port` reads it back as no port.
Status write_port(const std::filesystem::path& dir, std::uint16_t port) {
  return write_number(dir, port_file_path(dir), port);
}

std::optional<std::uint16_t> read_port(const std::filesystem::path& dir) {
  const auto text = read_number_text(port_file_path(dir));
  const auto port = text ? number::parse_port(*text) : std::nullopt;
  return port && *port != 0 ? port : std::nullopt;
}

// Removes the file whatever pid it holds, so the caller must first know that it names no other
// live service; `clear_pid_if_matches` makes that comparison itself.
void delete_pid(const std::filesystem::path& dir) {
  remove_quietly(pid_file_path(dir));
}

void delete_pid_for(const std::filesystem::path& dir, std::string_view name) {
  remove_quietly(pid_file_path_for(dir, name));
}

void clear_pid_if_matches(const std::filesystem::path& dir, std::uint32_t pid) {
  clear_pid_if_matches_for(dir, k_service_name, pid);
}

void clear_pid_if_matches_for(const std::filesystem::path& dir, std::string_view name,
                              std::uint32_t pid) {
  // An empty result equals no pid, so an unreadable file is left alone, as is one that another
  // process has since written: with 200 on file, a call for 100 removes nothing.
  if (read_pid_for(dir, name) == pid) {
    remove_quietly(pid_file_path_for(dir, name));
  }
}

std::optional<platform::ProcessHandle> open_managed(ManagedProcess process, std::uint32_t pid) {
  // Checked before the cast to the system's pid type, which could turn a large value into a
  // different number.
  if (!platform::is_pid_in_range(pid)) {
    return std::nullopt;
  }
  // The checks below run on the same handle that is returned, so a caller that kills or waits acts
  // on the process that was examined.
  auto handle = platform::ProcessHandle::open(static_cast<platform::Pid>(pid));
  if (!handle || !handle->runs_this_program()) {
    return std::nullopt;
  }
  const auto args = handle->arguments();
  // The command it is started with, or for the service a run entered by runtime flags,
  // which supervises as `serve` does.
  const std::span<const std::string_view> command = self_started(process).command;
  // Arguments that cannot be read count as not ours. The dashboard passes under either of its
  // names, the service also with a leading runtime flag.
  const bool ours = args && (starts_with_command(*args, command) ||
                             (process == ManagedProcess::Dashboard &&
                              starts_with_command(*args, k_dashboard_alias_command)) ||
                             (process == ManagedProcess::Service && is_supervisor_command(*args)));
  if (!ours) {
    return std::nullopt;
  }
  return handle;
}

// Finds the supervisor from the port alone, without any pid file. For a lineage of 300, 200, 100,
// the first entry 300 is skipped and 200 is tested; if it runs as the service, its parent must
// pass the same test and is the one returned. An empty lineage gives none.
std::optional<platform::ProcessHandle> service_behind_port(std::uint16_t port) {
  const std::vector<platform::Pid> lineage = platform::listener_lineage(port);
  for (std::size_t i = 1; i < lineage.size(); ++i) {
    if (const auto keeper =
            open_managed(ManagedProcess::Service, static_cast<std::uint32_t>(lineage[i]))) {
      // The first match settles the answer: when its parent is not the service too, the result is
      // none and the rest of the lineage is not tried.
      const auto supervisor = keeper->parent();
      return supervisor
                 ? open_managed(ManagedProcess::Service, static_cast<std::uint32_t>(*supervisor))
                 : std::nullopt;
    }
  }
  return std::nullopt;
}

// The port named by the caller wins over the environment, and that over the default. A 0 is passed
// through, for `listen_port` to refuse at a start.
std::uint16_t resolve_port(std::optional<std::uint16_t> named) {
  if (named) {
    return *named;
  }
  return platform::service_port_from_env().value_or(k_default_service_port);
}

} // namespace lumetra::service
