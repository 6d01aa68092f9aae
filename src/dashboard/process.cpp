#include "dashboard/process.hpp"

#include "common/display_text.hpp"
#include "common/json_document.hpp"
#include "common/product.hpp"
#include "dashboard/router.hpp"
#include "dashboard/server.hpp"
#include "net/http_client.hpp"
#include "net/page_proof.hpp"
#include "platform/env.hpp"
#include "platform/folder_mark.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/self_start.hpp"
#include "platform/std_stream.hpp"
#include "service/control_lock.hpp"
#include "service/locator.hpp"
#include "service/probes.hpp"
#include "service/run_log.hpp"
#include "service/self_started.hpp"
#include "service/service_files.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace lumetra::dashboard {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t k_identity_max_bytes = 64 * 1024;

constexpr service::ManagedProcess k_dashboard = service::ManagedProcess::Dashboard;

std::string_view pid_name() {
  return service::pid_file_name(k_dashboard);
}

// How long a start waits for another start's hold of the dashboard's control lock: past
// the longest that start can take.
constexpr std::chrono::milliseconds k_control_lock_timeout{2 * k_answer_timeout};
// Between two identity probes of a started dashboard; its end is seen at once meanwhile.
constexpr std::chrono::milliseconds k_answer_poll{100};

// A dashboard just started, and where its run's part of its error log begins.
struct Spawned {
  std::uint32_t pid = 0;
  fs::path err_log;
  std::uint64_t log_offset = 0;
};

Result<Spawned> spawn_dashboard(std::uint16_t port, const fs::path& dir) {
  const platform::SelfStart start =
      service::self_start_of(k_dashboard, dir, {"--port", std::to_string(port)});
  Spawned spawned{.err_log = start.log_dir / start.err_log};
  spawned.log_offset = service::log_size(spawned.err_log);
  const platform::DetachedProcess started = LUMETRA_TRY(platform::spawn_self_detached(start));
  spawned.pid = static_cast<std::uint32_t>(started.pid);
  return spawned;
}

Error ended_before_answering(const Spawned& spawned, std::uint16_t port) {
  const std::string ended = fmt::format("dashboard ended before it answered on port {}", port);
  if (const auto cause = service::last_error_line(spawned.err_log, spawned.log_offset)) {
    return Error(*cause).context(ended);
  }
  return Error(fmt::format("{} (see {})", ended, escaped_for_display(spawned.err_log.string())));
}

// Waits until the started dashboard itself answers identity on `port`, or has ended, which
// fails at once with its own error. One that answers nothing within the bound is ended.
Status await_answer(const Spawned& spawned, std::uint16_t port) {
  // Not our child: it is held by its handle, which tells of its end at once. One that has
  // already ended cannot be held.
  const auto dashboard = platform::ProcessHandle::open(static_cast<platform::Pid>(spawned.pid));
  const auto deadline = std::chrono::steady_clock::now() + k_answer_timeout;
  while (dashboard && !dashboard->wait_for_end(k_answer_poll)) {
    if (probe_identity(port) == DashboardProbe{DashboardProbe::Kind::Ours, spawned.pid}) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)dashboard->kill();
      return fail(fmt::format("dashboard PID {} did not answer on port {} within {} seconds; it "
                              "was ended",
                              spawned.pid, port, k_answer_timeout.count()));
    }
  }
  return fail(ended_before_answering(spawned, port));
}

// The key that the desktop program gave this dashboard, taken out of the environment so that
// no process this one starts inherits it; empty when none (or no well-formed one) was given.
std::string take_page_key() {
  const std::string key = platform::get_env(net::page_proof::k_key_variable).value_or("");
  platform::unset_env(net::page_proof::k_key_variable);
  return net::page_proof::is_token(key) ? key : std::string();
}

} // namespace

std::uint16_t resolve_dashboard_port(std::optional<std::uint16_t> port) {
  if (port) {
    return *port;
  }
  return platform::dashboard_port_from_env().value_or(k_default_dashboard_port);
}

Status run_foreground(std::uint16_t port) {
  platform::ignore_broken_pipe();
  std::string page_key = take_page_key();
  const fs::path install_dir = service::default_install_dir();
  // What tells that this dashboard is this install's, as the service's mark tells of the
  // service. A folder that cannot be made or opened leaves the dashboard serving, never found
  // as this install's.
  std::optional<platform::FolderMark> mark;
  if (platform::create_directories(install_dir)) {
    if (auto held = platform::FolderMark::hold(install_dir)) {
      mark.emplace(std::move(*held));
    }
  }
  auto server = LUMETRA_TRY(Server::bind(port));
  // The runtime is reached where the locator finds this install's service at each call.
  AppState state =
      AppState::make(install_dir, static_cast<std::uint32_t>(platform::current_process_id()),
                     server->port(), std::nullopt);
  state.page_key = std::move(page_key);
  (void)platform::write_std_stream(platform::StdStream::Error,
                                   fmt::format("{}: dashboard running at http://127.0.0.1:{}\n",
                                               product::k_program_name, server->port()));
  const Router router = build_router(std::move(state));
  return server->serve(router, [](std::string_view line) {
    (void)platform::write_std_stream(platform::StdStream::Error, fmt::format("{}\n", line));
  });
}

DashboardProbe probe_identity(std::uint16_t port) {
  net::HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/api/dashboard/identity", port)};
  request.max_body_bytes = k_identity_max_bytes;
  request.connect_timeout = k_identity_probe_timeout;
  request.stall_time = k_identity_probe_timeout;
  request.deadline = k_identity_probe_timeout;
  request.same_origin_redirects_only = true;
  const auto response = net::http_get(request);
  if (!response) {
    // An answer whose body broke off is still an answer, and not ours.
    return response.error().find<net::BodyReadFailed>() != nullptr
               ? DashboardProbe{DashboardProbe::Kind::Foreign}
               : DashboardProbe{DashboardProbe::Kind::Free};
  }
  const json body = lumetra::json::parse_document(response->body).value_or(json());
  if (!body.is_object()) {
    return {DashboardProbe::Kind::Foreign};
  }
  const auto app = body.find("app");
  if (app == body.end() || !app->is_string() ||
      *app != fmt::format("{}-dashboard", product::k_program_name)) {
    return {DashboardProbe::Kind::Foreign};
  }
  const auto pid = body.find("pid");
  std::uint32_t value = 0;
  if (pid != body.end() && pid->is_number_unsigned()) {
    value = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  }
  return {DashboardProbe::Kind::Ours, value};
}

Result<DetachedDashboard> start_detached(std::uint16_t port,
                                         const platform::terminal::Reporter& output) {
  const fs::path dir = service::default_install_dir();
  // Held until the dashboard started here answers, so that a start beside this one finds it.
  const service::ControlLock control = LUMETRA_TRY(service::take_control_lock(
      service::control_lock_path(dir, k_dashboard), k_control_lock_timeout, output));
  const service::Located found = service::locate(k_dashboard, dir, port);
  if (found.ours()) {
    // Recorded again when its pid file was lost or names another process.
    if (!found.recorded) {
      LUMETRA_TRY(service::write_pid_for(dir, pid_name(), static_cast<std::uint32_t>(found.pid())));
    }
    return DetachedDashboard{std::nullopt, found.port.value_or(port)};
  }
  if (found.state == service::Located::State::External) {
    return fail(fmt::format("port {} is served by the dashboard of another install — PID {} "
                            "(external process)",
                            port, found.pid()));
  }
  if (probe_identity(port).kind != DashboardProbe::Kind::Free) {
    return fail(
        fmt::format("port {} is already in use by another process (not the dashboard)", port));
  }
  const Spawned spawned = LUMETRA_TRY(spawn_dashboard(port, dir));
  LUMETRA_TRY(await_answer(spawned, port));
  LUMETRA_TRY(service::write_pid_for(dir, pid_name(), spawned.pid));
  return DetachedDashboard{spawned.pid, port};
}

Result<bool> stop_detached() {
  const fs::path dir = service::default_install_dir();
  const service::Located found = service::locate(k_dashboard, dir, std::nullopt);
  if (!found.ours()) {
    // None of this install runs: a pid file naming a process that is gone, another program
    // or another install's dashboard goes, and nothing is signalled.
    service::delete_pid_for(dir, pid_name());
    return false;
  }
  const platform::ProcessHandle& dashboard = *found.process;
  if (auto ended = dashboard.kill(); !ended) {
    return fail(std::move(ended.error())
                    .context(fmt::format("failed to terminate PID {}", dashboard.pid())));
  }
  (void)service::wait_for_exit(dashboard, k_stop_exit_timeout);
  service::clear_pid_if_matches_for(dir, pid_name(), static_cast<std::uint32_t>(dashboard.pid()));
  return true;
}

} // namespace lumetra::dashboard
