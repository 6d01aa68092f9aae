// `exec_base`: the `serve` process around the supervision loop.

#include "service/serve.hpp"

#include "common/number.hpp"
#include "common/product.hpp"
#include "platform/env.hpp"
#include "platform/ownership.hpp"
#include "platform/process.hpp"
#include "platform/reporter.hpp"
#include "platform/std_stream.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/update_worker.hpp"
#include "service/activation.hpp"
#include "service/locator.hpp"
#include "service/self_started.hpp"
#include "service/service_claim.hpp"
#include "service/service_files.hpp"
#include "service/service_os.hpp"
#include "service/supervisor.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

namespace lumetra::service::supervisor {
namespace {

// The platform's null device: a crash dump of the runtime is discarded.
constexpr std::string_view k_null_device = "/dev/null";

// A run on a port never starts beside whatever already listens there: its runtime could not
// listen, and answers on the port would be another's. Names the service of ours, or else the
// process, that holds the port, where it can be seen.
Status refuse_served_port(std::uint16_t port) {
  if (!platform::port_has_listener(port)) {
    return {};
  }
  if (const auto owner = platform::foreign_listener_owner(port)) {
    return fail(fmt::format("port {} is held by another user's process (uid {})", port, *owner));
  }
  if (const auto service = service::service_behind_port(port)) {
    return fail(fmt::format("port {} is already served by {} — PID {}", port,
                            product::k_display_name, service->pid()));
  }
  if (const auto owner = platform::process_listening_on(port)) {
    return fail(fmt::format("port {} is already served by PID {}", port, *owner));
  }
  return fail(fmt::format("port {} is already in use", port));
}

#ifdef LUMETRA_TEST_SEAMS
std::chrono::milliseconds test_override(std::string_view name, std::chrono::milliseconds fallback) {
  const auto text = platform::get_env(name);
  const auto value = text ? number::parse_decimal<std::uint32_t>(*text) : std::nullopt;
  return value ? std::chrono::milliseconds(*value) : fallback;
}
#endif

// The fixed policy; builds with the tests let them shorten its waits. Over the standard
// streams (not `on_port`) the runtime's end is the end of its client's session, and so of the
// service.
SupervisorPolicy serve_policy(bool on_port) {
  SupervisorPolicy policy{.restart_after_crash = on_port};
#ifdef LUMETRA_TEST_SEAMS
  policy.shutdown_grace =
      test_override("LUMETRA_MCP_TEST_SHUTDOWN_GRACE_MS", policy.shutdown_grace);
  policy.backoff_base = test_override("LUMETRA_MCP_TEST_BACKOFF_BASE_MS", policy.backoff_base);
  policy.restart_window =
      test_override("LUMETRA_MCP_TEST_RESTART_WINDOW_MS", policy.restart_window);
#endif
  return policy;
}

// The notices of the cache and the update worker go to standard error, never to standard
// output, which belongs to the runtime's MCP stream in stdio mode. A notice that cannot be
// written is dropped.
platform::terminal::Reporter notices_on_stderr() {
  return {.err = platform::terminal::std_stream_reporter().err};
}

// The log files of the service that this process is: its output and error.
struct ServiceLogs {
  std::filesystem::path out;
  std::filesystem::path err;
};

ServiceLogs service_logs(const std::filesystem::path& dir) {
  const platform::SelfStart start = service::self_start_of(ManagedProcess::Service, dir, {});
  return {start.log_dir / start.out_log, start.log_dir / start.err_log};
}

// The service's streams go through its log writer. One that has ended (killed) leaves pipes
// that nobody reads: the runtime started next would fail its first write, and what the
// service logs would be lost. Its streams are then the log files themselves, without the
// bound, and the log says so.
void keep_streams_working(const std::optional<ServiceLogs>& logs) {
  if (logs && platform::reopen_std_streams_without_reader(logs->out, logs->err)) {
    notices_on_stderr().err(fmt::format("{} log writer has ended; the service's output now goes "
                                        "to its log files directly.\n",
                                        product::k_display_name));
  }
}

// The notices of the supervision, each written once the streams work.
platform::terminal::Reporter service_notices(std::optional<ServiceLogs> logs) {
  return {.err = [logs = std::move(logs)](std::string_view text) {
    keep_streams_working(logs);
    notices_on_stderr().err(text);
  }};
}

// `stop`: the shutdown, which ends the placement's waits and downloads. `logs`: those of
// the service, when this process is the service. `port`: the one its runtime listens on,
// which another account may have taken while the runtime was down.
CommandSource command_source(std::vector<std::string> args,
                             std::shared_ptr<runtime::SharedArtifact> shared, std::stop_token stop,
                             std::optional<ServiceLogs> logs, std::optional<std::uint16_t> port) {
  return [args = std::move(args), shared = std::move(shared), stop = std::move(stop),
          logs = std::move(logs), port]() -> Result<RuntimeCommand> {
    keep_streams_working(logs);
    if (const auto owner = port ? platform::foreign_listener_owner(*port) : std::nullopt) {
      return fail(fmt::format("port {} is held by another user's process (uid {}); the runtime "
                              "cannot listen there",
                              *port, *owner));
    }
    const runtime::RuntimeArtifact artifact = (runtime::locked_artifact(*shared));
    std::filesystem::path program =
        LUMETRA_TRY(runtime::prepare_extracted_runtime(artifact, false, notices_on_stderr(), stop));
    return RuntimeCommand{
        .program = std::move(program),
        .args = args,
        .added_env = {{"ERL_CRASH_DUMP", std::string(k_null_device)},
                      {runtime::burrito_install_dir_env(),
                       runtime::burrito_install_root().string()},
                      {"LUMETRA_MCP_VERSION", artifact.version},
                      {runtime::resolved_version_env(), artifact.version}},
    };
  };
}

// Starts the update worker, released by the first healthy start. A thread that cannot be
// created leaves the service running without automatic updates.
std::optional<std::jthread> start_update_worker(ReadySignal& ready, const ControlSender& control,
                                                std::shared_ptr<runtime::SharedArtifact> shared,
                                                bool http) {
  runtime::WorkerLink link{
      .wait_ready = [waiter = ready.subscribe()](
                        std::stop_token stop) mutable { return waiter.wait(std::move(stop)); },
      .request_restart = [control]() { return control.send(Control::Restart); },
      .shared = std::move(shared),
      .restart_now = http,
      .report = notices_on_stderr(),
  };
  try {
    return std::jthread([link = std::move(link)](const std::stop_token& stop) {
      runtime::run_update_worker(link, stop);
    });
  } catch (const std::system_error& e) {
    notices_on_stderr().err(
        fmt::format("{} automatic updates are off: cannot start the update worker: {}\n",
                    product::k_display_name, e.what()));
    return std::nullopt;
  }
}

// The service owns the activation of a staged release. An editor's session runs the active
// release while this install's service runs or starts at logon, and may only try a staged
// release out when there is none.
runtime::StagedUse staged_use(bool on_port, const std::filesystem::path& dir) {
  if (on_port) {
    return runtime::StagedUse::Activate;
  }
  if (service::locate(ManagedProcess::Service, dir, std::nullopt).ours() ||
      service::service_os::autostart_status(service::service_os::default_home_dir())
          .enabled.value_or(false)) {
    return runtime::StagedUse::LeaveAlone;
  }
  return runtime::StagedUse::TryOut;
}

} // namespace

Result<int> exec_base(std::vector<std::string> args) {
  // A reader of our streams that goes away must not end the supervisor.
  platform::ignore_broken_pipe();
  const std::filesystem::path dir = service::default_install_dir();
  const auto pid = static_cast<std::uint32_t>(platform::current_process_id());
  const service::RuntimeFlags flags = service::RuntimeFlags::read(args);
  const bool http = flags.transport == service::RuntimeFlags::Transport::Http;
  const bool on_port = flags.on_port();
  const std::uint16_t port = flags.listen_port();
  // The shutdown signals are blocked before any thread exists (the HTTP library's resolver
  // may start some) and before the service files name this process, so that a signal once a
  // start can see it is queued, not fatal.
  ControlChannel channel = ControlChannel::make();
  LUMETRA_TRY(install_signal_handler(channel.sender));

  // A run over the standard streams (an editor's) is no service: the service files keep
  // naming the background one.
  std::optional<service::ServiceFilesClaim> files;
  if (on_port) {
    LUMETRA_TRY(refuse_served_port(port));
    files.emplace(LUMETRA_TRY(service::ServiceFilesClaim::take(dir, pid, port, http)));
  }

  // A shutdown ends every wait of this process: the selection's and the placement's locks
  // and downloads here, the channel's in the loop.
  const std::stop_token shutdown = channel.receiver.shutdown_token();
  // From its first shutdown signal on, the service is on its way out, not running: a start
  // then waits for its end instead of taking it for the service.
  const std::stop_callback leaving(shutdown, [&files]() noexcept {
    if (files) {
      files->tell(ServicePhase::Stopping);
    }
  });
  auto chosen = runtime::select_runtime_for_start(false, shutdown, notices_on_stderr(),
                                                  staged_use(on_port, dir));
  if (!chosen) {
    if (shutdown.stop_requested()) {
      return 0;
    }
    return fail(std::move(chosen.error()));
  }
  runtime::SelectedRuntime selected = std::move(*chosen);
  auto shared = std::make_shared<runtime::SharedArtifact>();
  shared->artifact = std::move(selected.artifact);
  shared->activation_lock = std::move(selected.activation_lock);

  auto context = std::make_shared<service::ActivationContext>();
  context->artifact = shared;
  context->http = http;
  context->port = port;
  // Stopped and joined when this function returns, whichever way: a check in progress is
  // cancelled, so no thread outlives the supervision.
  std::optional<std::jthread> worker;
  if (runtime::auto_update_enabled()) {
    worker = start_update_worker(context->ready, channel.sender, shared, http);
  }

  const Validator validator = [context](platform::Child& child, ControlReceiver& control) {
    return service::validate_activation(child, control, *context);
  };
  const StartFailure failed_start = [context, shutdown](const Error& failure) {
    return service::handle_failed_start(failure, *context, shutdown);
  };
  std::optional<ServiceLogs> logs;
  if (files) {
    logs = service_logs(dir);
  }
  const PhaseSink phase = [&files](ServicePhase now) {
    if (files) {
      files->tell(now);
    }
  };
  const Probation probation{
      .passed = [context, shutdown]() { (void)service::confirm_probation(*context, shutdown); },
      .failed =
          [context, shutdown](const std::string& cause) {
            return service::fail_probation(cause, *context, shutdown);
          }};
  auto ended =
      supervise_with_validation(command_source(std::move(args), shared, shutdown, logs,
                                               on_port ? std::optional(port) : std::nullopt),
                                channel.receiver, serve_policy(on_port), validator, failed_start,
                                service_notices(logs), phase, probation);
  // The error that ends the service is written by the caller, to streams that work.
  keep_streams_working(logs);
  return ended;
}

} // namespace lumetra::service::supervisor
