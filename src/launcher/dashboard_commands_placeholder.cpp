// Stand-in until the dashboard commands are built: names the command and its ports. Deleted
// whole when they arrive.

#include "launcher/dashboard_commands.hpp"

#include "common/not_built.hpp"

#include "common/overloaded.hpp"

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

// A missing port is written as the word "none", so the details line can tell a port of 9000
// ("port: 9000") from one that was left out ("port: none").
std::string show(cli::Port port) {
  return port ? fmt::format("{}", *port) : "none";
}

} // namespace

Result<int> dispatch_dashboard(const std::optional<cli::DashboardAction>& action, cli::Port port) {
  using cli::DashboardAction;
  // These two values describe a bare `dashboard`; the visitor replaces both when there is a nested
  // action.
  std::string command = "dashboard";
  std::string details = fmt::format("port: {}", show(port));
  if (action) {
    std::visit(Overloaded{
                   [&](const DashboardAction::Start& a) {
                     command = "dashboard start";
                     // The two ports are listed separately, not resolved to one: no own port and
                     // an outer 9000 give "port: none, outer port: 9000".
                     details = fmt::format("port: {}, outer port: {}", show(a.port), show(port));
                   },
                   [&](const DashboardAction::Stop&) {
                     command = "dashboard stop";
                     details = fmt::format("outer port: {}", show(port));
                   },
                   [&](const DashboardAction::Serve& a) {
                     command = "dashboard serve";
                     details = fmt::format("port: {}, outer port: {}", show(a.port), show(port));
                   },
               },
               action->value);
  }
  return fail_not_built(command, details);
}

} // namespace lumetra::launcher
