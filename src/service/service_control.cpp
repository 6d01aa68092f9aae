// `start`, `stop` and `restart` of the background service.

#include "service/service.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "platform/process.hpp"
#include "platform/self_start.hpp"
#include "service/self_started.hpp"

#include <fmt/format.h>

namespace lumetra::service {
namespace {

constexpr std::string_view k_name = product::k_display_name;
constexpr std::string_view k_external = "(external process)";

std::string endpoint_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// The live service that the pid file names, held; none when a port was named.
std::optional<platform::ProcessHandle> live_service(const ServiceOptions& options,
                                                    const std::filesystem::path& dir) {
  if (options.port) {
    return std::nullopt;
  }
  const auto pid = read_pid(dir);
  if (!pid) {
    return std::nullopt;
  }
  return open_managed(ManagedProcess::Service, *pid);
}

// The end of a stop: fails while something still answers healthy on the service's port.
Status check_port_quiet(std::optional<std::uint16_t> port) {
  // The runtime's tree ends with its supervisor; whatever answers after the wait is not ours
  // to end, and the service is not stopped while it answers.
  if (!port || wait_for_no_health(*port, k_stop_exit_timeout)) {
    return {};
  }
  const auto owner = platform::process_listening_on(*port);
  return fail(fmt::format("failed to stop {}: port {} still answers healthy, served by {}", k_name,
                          *port, owner ? fmt::format("PID {}", *owner) : "an unknown process"));
}

Status spawn_service(std::uint16_t port, const std::filesystem::path& dir) {
  (void)LUMETRA_TRY(platform::spawn_self_detached(
      self_start_of(ManagedProcess::Service, dir, {"--http", "--port", std::to_string(port)})));
  return {};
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

} // namespace

std::uint16_t ServiceOptions::named_or_default_port() const {
  return port ? *port : resolve_port({});
}

std::uint16_t ServiceOptions::addressed_port() const {
  return port ? *port : effective_port({});
}

Status start(const ServiceOptions& options, const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  const std::uint16_t port = options.named_or_default_port();
  const std::filesystem::path dir = default_install_dir();
  if (const auto service = live_service(options, dir)) {
    output.out(
        fmt::format("{} {} already running — PID {}\n", p.green("✔"), k_name, service->pid()));
    return {};
  }
  if (const auto health = LUMETRA_TRY(probe_health(port))) {
    if (LUMETRA_TRY(answer_external(*health, options, port, output))) {
      return {};
    }
  }
  std::error_code ignored;
  if (!std::filesystem::exists(product_data_dir() / "burrito", ignored)) {
    output.err("First-run download: the runtime will be unpacked on first launch.\n"
               "This may take up to 60 seconds. Hang tight…\n");
  }
  LUMETRA_TRY(spawn_service(port, dir));
  output.err(fmt::format("{} Starting {} on port {}…\n", p.cyan("…"), k_name, port));
  LUMETRA_TRY(wait_for_health(port, k_start_health_timeout));
  // The new supervisor wrote its pid before the runtime could become healthy.
  const std::string url = p.cyan(endpoint_url(port));
  if (const auto pid = read_pid(dir)) {
    output.out(
        fmt::format("{} {} is running — PID {}  endpoint: {}\n", p.green("✔"), k_name, *pid, url));
  } else {
    output.out(fmt::format("{} {} is running — endpoint: {}\n", p.green("✔"), k_name, url));
  }
  return {};
}

Status stop(const ServiceOptions& options, const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  if (options.port) {
    output.out(
        fmt::format("{} {} is not running on port {}.\n", p.dim("✘"), k_name, *options.port));
    return {};
  }
  const std::filesystem::path dir = default_install_dir();
  const auto service = live_service(options, dir);
  if (!service) {
    // Nothing of ours runs: a stale or foreign pid file goes, and nothing is signalled.
    delete_pid(dir);
    output.out(fmt::format("{} {} is not running.\n", p.dim("✘"), k_name));
    return {};
  }
  const std::optional<std::uint16_t> port = recorded_port(dir);
  // The supervisor's runtime and all it started die with it (see supervisor.hpp).
  if (auto ended = service->kill(); !ended) {
    return fail(std::move(ended.error())
                    .context(fmt::format("failed to terminate PID {}", service->pid())));
  }
  if (!wait_for_exit(*service, k_stop_exit_timeout)) {
    return fail(fmt::format("failed to stop PID {}: it is still running {} seconds after "
                            "termination",
                            service->pid(), k_stop_exit_timeout.count()));
  }
  LUMETRA_TRY(check_port_quiet(port));
  // A killed supervisor clears nothing of its own.
  delete_pid(dir);
  output.out(fmt::format("{} {} stopped.\n", p.green("✔"), k_name));
  return {};
}

Status restart(const ServiceOptions& options, const platform::terminal::Reporter& output) {
  // Taken before the stop, while the running service's port file can still be read.
  const std::uint16_t port = options.addressed_port();
  LUMETRA_TRY(stop(options, output));
  // Always by port: the start goes by the health probe alone, not by the pid file.
  LUMETRA_TRY(start(ServiceOptions{.port = port}, output));
  output.out(fmt::format("{} {} restarted.\n", output.palette.green("✔"), k_name));
  return {};
}

} // namespace lumetra::service
