// `start`, `stop` and `restart` of the background service.

#include "service/service.hpp"

#include "common/display_text.hpp"
#include "common/number.hpp"
#include "common/product.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/self_start.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/update_state.hpp"
#include "service/activation.hpp"
#include "service/control_lock.hpp"
#include "service/locator.hpp"
#include "service/run_log.hpp"
#include "service/self_started.hpp"
#include "service/start_activation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

namespace lumetra::service {
namespace {

constexpr std::string_view k_name = product::k_display_name;
constexpr std::string_view k_external = "(external process)";
constexpr std::string_view k_err_log = "stderr.log";

std::string endpoint_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// The service a command addresses: this install's, whatever port it serves, else another
// install's on the port the command names (or a new start would take).
ServiceEndpoint addressed_service(const ServiceOptions& options, const std::filesystem::path& dir) {
  return locate_endpoint(dir, options.port);
}

std::string port_owner_text(std::uint16_t port) {
  const auto owner = platform::process_listening_on(port);
  return owner ? fmt::format("PID {}", *owner) : "an unknown process";
}

// The end of a stop: fails while something still answers healthy on the service's port.
Status check_port_quiet(std::optional<std::uint16_t> port) {
  // The runtime's tree ends with its supervisor; whatever answers after the wait is not ours
  // to end, and the service is not stopped while it answers.
  if (!port || wait_for_no_health(*port, k_stop_exit_timeout)) {
    return {};
  }
  return fail(fmt::format("failed to stop {}: port {} still answers healthy, served by {}", k_name,
                          *port, port_owner_text(*port)));
}

// No service of ours is found. While a runtime answers healthy on the port, the service
// counts as running (`status` says so), and a stop that cannot reach it fails.
Status report_not_running(const ServiceOptions& options, const ServiceEndpoint& addressed,
                          const std::filesystem::path& dir,
                          const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  const Located& found = addressed.service;
  const std::uint16_t port = addressed.port.port;
  if (found.state == Located::State::External) {
    return fail(fmt::format("failed to stop {}: port {} is served by the {} service of "
                            "another install — PID {} {}",
                            k_name, port, k_name, found.pid(), k_external));
  }
  if (const auto health = probe_health(port); health && *health) {
    return fail(fmt::format("failed to stop {}: port {} answers healthy, served by {}, which is "
                            "no {} service",
                            k_name, port, port_owner_text(port), k_name));
  }
  if (options.port) {
    output.out(fmt::format("{} {} is not running on port {}.\n", p.dim("✘"), k_name, port));
    return {};
  }
  // Nothing of ours runs: a stale or foreign pid file goes, and nothing is signalled.
  delete_pid(dir);
  output.out(fmt::format("{} {} is not running.\n", p.dim("✘"), k_name));
  return {};
}

// A bound that builds with the tests let them shorten through the variable `name`.
std::chrono::milliseconds test_bound(std::string_view name, std::chrono::milliseconds bound) {
#ifdef LUMETRA_TEST_SEAMS
  if (const auto text = platform::get_env(name)) {
    if (const auto value = number::parse_decimal<std::uint32_t>(*text)) {
      return std::chrono::milliseconds(*value);
    }
  }
#else
  (void)name;
#endif
  return bound;
}

// How long a start waits for its service to be healthy. A start that activates a staged
// release waits for that release's validation on top (`validation_bound`, from the same
// health timeout as the validation's own deadline): after a rollback the last known good
// release still has the ordinary wait to become healthy.
std::chrono::milliseconds start_wait(bool activates) {
  const std::chrono::milliseconds ordinary =
      test_bound("LUMETRA_MCP_TEST_START_WAIT_MS", k_start_health_timeout);
  return activates ? ordinary + validation_bound() : ordinary;
}

// How long a start or restart waits for another command's hold of the control lock: longer
// than the longest start takes to see its service healthy, so that only a command that
// stopped (a start suspended with Ctrl-Z) or hangs makes it give up.
std::chrono::milliseconds control_lock_timeout() {
  return test_bound("LUMETRA_MCP_TEST_LOCK_WAIT_MS", 2 * start_wait(true));
}

Result<ControlLock> take_service_lock(const std::filesystem::path& dir,
                                      const platform::terminal::Reporter& output) {
  return take_control_lock(control_lock_path(dir, ManagedProcess::Service), control_lock_timeout(),
                           output);
}

// What holds `port` when something does: the service of another install, or a process.
std::optional<std::string> port_holder_text(std::uint16_t port) {
  if (const auto other = service_behind_port(port)) {
    return fmt::format("port {} is held by the {} service of another install — PID {} {}", port,
                       k_name, other->pid(), k_external);
  }
  if (platform::port_has_listener(port)) {
    return fmt::format("port {} is held by {}", port, port_owner_text(port));
  }
  return std::nullopt;
}

// A started service that has ended before its runtime became healthy, with its cause and
// what holds its port.
Error ended_before_healthy(const std::filesystem::path& log, std::uint64_t offset,
                           std::uint16_t port) {
  const auto cause = last_error_line(log, offset);
  // Named unless the cause names it already (the supervisor's refusal of a served port).
  const auto holder = cause && cause->find(fmt::format("port {} ", port)) != std::string::npos
                          ? std::nullopt
                          : port_holder_text(port);
  const std::string ended =
      holder ? fmt::format("{} ended before it became healthy; {}", k_name, *holder)
             : fmt::format("{} ended before it became healthy", k_name);
  if (!cause) {
    return Error(fmt::format("{} (see {})", ended, escaped_for_display(log.string())));
  }
  return Error(*cause).context(ended);
}

// The service that another start or restart started while this restart waited for the
// control lock, after this restart was asked for: that start is the restart asked for.
std::optional<std::uint32_t> started_since_asked(const ServiceOptions& options,
                                                 const std::filesystem::path& dir) {
  const Located addressed = addressed_service(options, dir).service;
  const auto self = platform::ProcessHandle::open(platform::current_process_id());
  if (addressed.state != Located::State::Running || !self) {
    return std::nullopt;
  }
  const auto service_start = addressed.process->start_time();
  const auto asked = self->start_time();
  if (!service_start || !asked || *service_start <= *asked) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(addressed.pid());
}

// How a start ended: the service it found running or the one it started.
struct Started {
  enum class Kind { AlreadyRunning, External, Spawned };
  Kind kind = Kind::Spawned;
  std::uint32_t pid = 0; // AlreadyRunning and Spawned
};

// The log writer passes on what the ended service wrote a moment after it was written; it
// ends once it has passed on everything, so its end is what makes the log complete.
constexpr std::chrono::seconds k_log_writer_end_timeout{2};

// A service a start waits for, where its run's part of the error log begins, and the writer
// of its logs when this start launched it, held from the start so that its end can be waited
// for.
struct Awaited {
  platform::ProcessHandle service;
  std::uint16_t port = 0;
  std::uint64_t log_offset = 0;
  std::optional<platform::ProcessHandle> log_writer;
};

Result<Awaited> spawn_service(std::uint16_t port, const std::filesystem::path& dir) {
  const std::uint64_t offset = log_size(log_dir(dir) / k_err_log);
  const platform::DetachedProcess started = LUMETRA_TRY(platform::spawn_self_detached(
      self_start_of(ManagedProcess::Service, dir, {"--http", "--port", std::to_string(port)})));
  auto log_writer =
      started.log_writer != 0 ? platform::ProcessHandle::open(started.log_writer) : std::nullopt;
  // Not our child: it is held by its handle, which tells of its end at once. One that has
  // already ended cannot be held.
  auto service = platform::ProcessHandle::open(started.pid);
  if (!service) {
    if (log_writer) {
      (void)log_writer->wait_for_end(k_log_writer_end_timeout);
    }
    return fail(ended_before_healthy(log_dir(dir) / k_err_log, offset, port));
  }
  return Awaited{std::move(*service), port, offset, std::move(log_writer)};
}

constexpr std::chrono::milliseconds k_verdict_poll{50};

// Waits for the verdict of the service's supervisor: done once it tells that its runtime
// passed validation (and, for a release it activates, once that outcome is on record), failed
// at once with the last error line of its log when it ends first, or at the deadline.
Status await_verdict(const Awaited& awaited, const std::filesystem::path& dir,
                     std::chrono::milliseconds timeout) {
  const std::filesystem::path err_log = log_dir(dir) / k_err_log;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto pid = static_cast<std::uint32_t>(awaited.service.pid());
  while (!awaited.service.wait_for_end(k_verdict_poll)) {
    if (locate_pid(ManagedProcess::Service, dir, pid).serving()) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const Error late(fmt::format(
          "{} did not become healthy on port {} within {} seconds", k_name, awaited.port,
          std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      // The run's own error, when it wrote one; a line that only tells what it is doing (a
      // download under way) is no cause.
      if (const auto last = last_error_line(err_log, awaited.log_offset)) {
        return fail(Error(*last).context(late.message()));
      }
      return fail(late);
    }
  }
  if (awaited.log_writer) {
    (void)awaited.log_writer->wait_for_end(k_log_writer_end_timeout);
  }
  return fail(ended_before_healthy(err_log, awaited.log_offset, awaited.port));
}

// A healthy runtime on the port that no trusted pid file names. True when it is ours and
// nothing more is to be done; false after it was announced for a restart.
Result<bool> answer_external(const HealthSnapshot& health, const ServiceOptions& options,
                             std::uint16_t port, const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  if (health.runtime_version == product::k_version) {
    output.out(fmt::format("{} {} already running on port {} — {}\n", p.green("✔"), k_name, port,
                           k_external));
    return true;
  }
  output.err(fmt::format("{} on port {} {} is running runtime {}, but this launcher is {} — "
                         "restarting.\n",
                         k_name, port, k_external, escaped_for_display(health.runtime_version),
                         product::k_version));
  LUMETRA_TRY(stop(options, output));
  return false;
}

void print_running(std::uint32_t pid, std::uint16_t port,
                   const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  output.out(fmt::format("{} {} is running — PID {}  endpoint: {}\n", p.green("✔"), k_name, pid,
                         p.cyan(endpoint_url(port))));
}

// A service on its way out is not running: a start waits for its end (it ends its runtime's
// tree within its shutdown grace) before it looks again at what runs.
Status await_stopped(const Located& stopping, const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  output.err(fmt::format("{} {} is stopping — PID {}; waiting for its end…\n", p.cyan("…"), k_name,
                         stopping.pid()));
  if (!wait_for_exit(*stopping.process, k_stopping_timeout)) {
    return fail(fmt::format("failed to start {}: it is stopping, and PID {} has not ended within "
                            "{} seconds",
                            k_name, stopping.pid(), k_stopping_timeout.count()));
  }
  if (stopping.port && !wait_for_no_health(*stopping.port, k_stop_exit_timeout)) {
    return fail(fmt::format("failed to start {}: port {} still answers healthy, served by {}",
                            k_name, *stopping.port, port_owner_text(*stopping.port)));
  }
  return {};
}

// This install's service runs: on the port asked (or none was named), it is the start's
// outcome once its supervisor has validated its runtime, as a start of its own would wait
// for; on another, nothing is started beside it.
Result<Started> already_running(const ServiceOptions& options, Located service,
                                const std::filesystem::path& dir,
                                const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  const auto pid = static_cast<std::uint32_t>(service.pid());
  if (options.port && service.port && *service.port != *options.port) {
    return fail(fmt::format("failed to start {} on port {}: it already runs on port {} — PID {} "
                            "(`{} restart --port {}` moves it)",
                            k_name, *options.port, *service.port, pid, product::k_program_name,
                            *options.port));
  }
  if (service.serving()) {
    output.out(fmt::format("{} {} already running — PID {}\n", p.green("✔"), k_name, pid));
    return Started{Started::Kind::AlreadyRunning, pid};
  }
  const std::uint16_t port = service.port.value_or(start_port(dir, options.port).port);
  output.err(fmt::format("{} {} is {} — PID {}; waiting for it…\n", p.cyan("…"), k_name,
                         phase_words(service.phase.value_or(ServicePhase::Starting)), pid));
  const Awaited awaited{.service = std::move(*service.process),
                        .port = port,
                        .log_offset = log_size(log_dir(dir) / k_err_log),
                        .log_writer = std::nullopt};
  LUMETRA_TRY(await_verdict(awaited, dir, start_wait(false)));
  print_running(pid, port, output);
  return Started{Started::Kind::AlreadyRunning, pid};
}

// The port a new start listens on; 0, which only LUMETRA_PORT can give, is refused by its
// source.
Result<std::uint16_t> listen_port(const PortChoice& choice) {
  if (choice.port != 0) {
    return choice.port;
  }
  return fail(fmt::format("failed to start {}: {} is 0, which is no port to listen on; set it to "
                          "a port from 1 to 65535 or name one with `--port`",
                          k_name, port_source_name(choice.source)));
}

// `start` under the control lock.
Result<Started> start_locked(const ServiceOptions& options, const std::filesystem::path& dir,
                             const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  // One install has one service, whatever port it serves. A run of ours on another port that
  // the service files do not name (a foreground run entered by runtime flags) is no service.
  if (Located service = addressed_service(options, dir).service; service.ours()) {
    const bool elsewhere = options.port && service.port && *service.port != *options.port;
    if (service.state == Located::State::Stopping) {
      LUMETRA_TRY(await_stopped(service, output));
    } else if (!elsewhere || service.recorded) {
      return already_running(options, std::move(service), dir, output);
    }
  }
  const std::uint16_t port = LUMETRA_TRY(listen_port(start_port(dir, options.port)));
  if (const auto health = LUMETRA_TRY(probe_health(port))) {
    if (LUMETRA_TRY(answer_external(*health, options, port, output))) {
      return Started{Started::Kind::External};
    }
  }
  std::error_code ignored;
  if (!std::filesystem::exists(product_data_dir() / "burrito", ignored)) {
    output.err("First-run download: the runtime will be unpacked on first launch.\n"
               "This may take up to 60 seconds. Hang tight…\n");
  }
  const std::optional<StagedActivation> staged = staged_activation();
  const Awaited launched = LUMETRA_TRY(spawn_service(port, dir));
  output.err(fmt::format("{} Starting {} on port {}…\n", p.cyan("…"), k_name, port));
  LUMETRA_TRY(await_verdict(launched, dir, start_wait(staged.has_value())));
  if (staged) {
    report_activation(*staged, output);
  }
  // The new supervisor, which wrote the pid file unless another live service is recorded.
  const auto pid = static_cast<std::uint32_t>(launched.service.pid());
  print_running(pid, port, output);
  return Started{Started::Kind::Spawned, pid};
}

} // namespace

Status start(const ServiceOptions& options, const platform::terminal::Reporter& output) {
  const std::filesystem::path dir = default_install_dir();
  const ControlLock control = LUMETRA_TRY(take_service_lock(dir, output));
  (void)LUMETRA_TRY(start_locked(options, dir, output));
  return {};
}

Status stop(const ServiceOptions& options, const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  const std::filesystem::path dir = default_install_dir();
  const ServiceEndpoint endpoint = addressed_service(options, dir);
  const Located& addressed = endpoint.service;
  if (!addressed.ours()) {
    return report_not_running(options, endpoint, dir, output);
  }
  const platform::ProcessHandle& service = *addressed.process;
  // The supervisor's runtime and all it started die with it (see supervisor.hpp).
  if (auto ended = service.kill(); !ended) {
    return fail(
        std::move(ended.error()).context(fmt::format("failed to terminate PID {}", service.pid())));
  }
  if (!wait_for_exit(service, k_stop_exit_timeout)) {
    return fail(fmt::format("failed to stop PID {}: it is still running {} seconds after "
                            "termination",
                            service.pid(), k_stop_exit_timeout.count()));
  }
  LUMETRA_TRY(check_port_quiet(addressed.port));
  // A killed supervisor clears nothing of its own; a pid file that names another live service
  // stays.
  if (addressed.recorded || !locate(ManagedProcess::Service, dir, std::nullopt).recorded) {
    delete_pid(dir);
  }
  output.out(fmt::format("{} {} stopped.\n", p.green("✔"), k_name));
  return {};
}

Status restart(const ServiceOptions& options, const platform::terminal::Reporter& output) {
  const std::filesystem::path dir = default_install_dir();
  const ControlLock control = LUMETRA_TRY(take_service_lock(dir, output));
  // Taken before the stop: a restart keeps the port the running service serves.
  const std::uint16_t kept = addressed_service(options, dir).port.port;
  // A 0 (from LUMETRA_PORT) is left for the start to refuse, naming where it came from.
  const std::optional<std::uint16_t> port =
      kept != 0 ? std::optional<std::uint16_t>(kept) : std::nullopt;
  if (control.waited) {
    if (const auto started = started_since_asked(options, dir)) {
      print_running(*started, kept, output);
      output.out(fmt::format("{} {} restarted.\n", output.palette.green("✔"), k_name));
      return {};
    }
  }
  LUMETRA_TRY(stop(options, output));
  const Started started = LUMETRA_TRY(start_locked(ServiceOptions{.port = port}, dir, output));
  if (started.kind != Started::Kind::Spawned) {
    return fail(fmt::format("failed to restart {}: port {} is still served by {}", k_name, kept,
                            port_owner_text(kept)));
  }
  output.out(fmt::format("{} {} restarted.\n", output.palette.green("✔"), k_name));
  return {};
}

} // namespace lumetra::service
