// Checking the process behind the dashboard port.

#include "dashboard_owner.hpp"

#include "platform/fs.hpp"
#include "platform/port_sockets.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumetra::desktop_lib {
namespace {

// A `dashboard serve` of the lumetra-mcp beside this program.
bool is_adoptable_dashboard(const platform::ProcessHandle& listener,
                            const std::filesystem::path& sidecar) {
  const auto program = listener.executable();
  const auto ours = platform::canonical_path(sidecar);
  const auto args = listener.arguments();
  return program && ours && *program == *ours && args && args->size() >= 2 &&
         (*args)[0] == "dashboard" && (*args)[1] == "serve";
}

} // namespace

DashboardPortHolder dashboard_port_holder(const DashboardIdentity& identity) {
  const std::vector<platform::Pid> lineage = platform::listener_lineage(identity.port);
  if (lineage.empty()) {
    return {};
  }
  DashboardPortHolder holder{false, lineage.front()};
  const auto listener = platform::ProcessHandle::open(lineage.front());
  if (!listener || listener->owner() != platform::current_user_id()) {
    return holder;
  }
  const bool below_child =
      identity.child && std::ranges::find(lineage, *identity.child) != lineage.end();
  holder.ours = below_child || is_adoptable_dashboard(*listener, identity.sidecar);
  return holder;
}

Status dashboard_serves_port(const DashboardIdentity& identity) {
  const DashboardPortHolder holder = dashboard_port_holder(identity);
  if (!holder.ours) {
    if (!holder.listener && !platform::port_has_listener(identity.port)) {
      return fail(fmt::format("nothing listens on the dashboard port {}", identity.port));
    }
    return fail(foreign_holder_text(identity.port, holder));
  }
  const std::uint32_t user = platform::current_user_id();
  for (const std::uint32_t owner : platform::port_socket_owners(identity.port)) {
    if (owner != user) {
      return fail(fmt::format("another user (uid {}) holds a connection on the dashboard port {}",
                              owner, identity.port));
    }
  }
  return {};
}

std::string foreign_holder_text(std::uint16_t port, const DashboardPortHolder& holder) {
  return holder.listener ? fmt::format("another program holds the dashboard port {} (PID {})", port,
                                       *holder.listener)
                         : fmt::format("another program holds the dashboard port {}", port);
}

} // namespace lumetra::desktop_lib
