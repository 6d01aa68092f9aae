// The `dashboard` command: start, stop or serve the dashboard, and open it in the browser.
// Every notice goes to standard error.

#include "launcher/dashboard_commands.hpp"

#include "common/overloaded.hpp"
#include "common/product.hpp"
#include "dashboard/process.hpp"
#include "launcher/console.hpp"
#include "platform/browser.hpp"

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

constexpr std::string_view k_name = product::k_program_name;

Result<int> start(std::uint16_t port, bool open_browser) {
  const auto dashboard = LUMETRA_TRY(dashboard::start_detached(port, console_reporter()));
  console().err(dashboard.started
                    ? fmt::format("{}: dashboard started (PID {})\n", k_name, *dashboard.started)
                    : fmt::format("{}: dashboard already running\n", k_name));
  if (open_browser) {
    // The dashboard that runs, which may serve another port than the one asked for.
    const std::string url = fmt::format("http://127.0.0.1:{}", dashboard.port);
    if (!platform::open_in_browser(url)) {
      console().err(
          fmt::format("{}: could not open a browser automatically — visit {}\n", k_name, url));
    }
  }
  return 0;
}

Result<int> stop() {
  const bool stopped = LUMETRA_TRY(dashboard::stop_detached());
  console().err(stopped ? fmt::format("{}: dashboard stopped\n", k_name)
                        : fmt::format("{}: dashboard is not running\n", k_name));
  return 0;
}

Result<int> serve(std::uint16_t port) {
  LUMETRA_TRY(dashboard::run_foreground(port));
  return 0;
}

} // namespace

Result<int> dispatch_dashboard(const std::optional<cli::DashboardAction>& action, cli::Port port) {
  using cli::DashboardAction;
  if (!action) {
    return start(dashboard::resolve_dashboard_port(port), true);
  }
  // A nested command's own port wins over the one given to `dashboard`.
  const auto own_or_outer = [&](cli::Port own) {
    return dashboard::resolve_dashboard_port(own ? own : port);
  };
  return std::visit(
      Overloaded{
          [&](const DashboardAction::Start& a) { return start(own_or_outer(a.port), false); },
          [&](const DashboardAction::Stop&) { return stop(); },
          [&](const DashboardAction::Serve& a) { return serve(own_or_outer(a.port)); },
      },
      action->value);
}

} // namespace lumetra::launcher
