// Checking the process behind the dashboard port.

#include "dashboard_owner.hpp"

#include "net/page_proof.hpp"
#include "platform/fs.hpp"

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
  // A program, path or argument list that cannot be read counts as no match. The size test has to
  // come before the two indexed reads. Index 0 is the subcommand, not the program name, and
  // arguments after "serve" are ignored.
  return program && ours && *program == *ours && args && args->size() >= 2 &&
         (*args)[0] == "dashboard" && (*args)[1] == "serve";
}

// Whether process `pid` runs the program file `program`.
bool runs_program(platform::Pid pid, const std::filesystem::path& program) {
  const auto process = platform::ProcessHandle::open(pid);
  const auto file = process ? process->executable() : std::nullopt;
  const auto wanted = platform::canonical_path(program);
  return file && wanted && *file == *wanted;
}

} // namespace

std::optional<platform::ProcessHandle>
leftover_dashboard(std::uint16_t port, const std::filesystem::path& sidecar,
                   const std::filesystem::path& own_program) {
  const std::vector<platform::Pid> lineage = platform::listener_lineage(port);
  if (lineage.empty()) {
    return std::nullopt;
  }
  // The front of the lineage is the listening process itself; the processes it runs below come
  // after it.
  auto listener = platform::ProcessHandle::open(lineage.front());
  if (!listener || listener->owner() != platform::current_user_id() ||
      !is_adoptable_dashboard(*listener, sidecar) ||
      !listener->sets_variable(net::page_proof::k_key_variable)) {
    return std::nullopt;
  }
  // A listener whose parent cannot be found still counts as left over; only a parent that runs
  // own_program's file rules it out.
  const auto parent = listener->parent();
  if (parent && runs_program(*parent, own_program)) {
    return std::nullopt;
  }
  return listener;
}

DashboardPortHolder dashboard_port_holder(const DashboardIdentity& identity) {
  const std::vector<platform::Pid> lineage = platform::listener_lineage(identity.port);
  if (lineage.empty()) {
    return {};
  }
  // The PID is filled in before the process is opened, so a listener that cannot be opened or
  // belongs to another user can still be named in the message.
  DashboardPortHolder holder{false, lineage.front()};
  const auto listener = platform::ProcessHandle::open(lineage.front());
  if (!listener || listener->owner() != platform::current_user_id()) {
    return holder;
  }
  // The whole lineage is searched because the child may have started the process that listens:
  // with lineage 300, 200, 100 and child 200, listener 300 counts. Without a child this is false.
  const bool below_child =
      identity.child && std::ranges::find(lineage, *identity.child) != lineage.end();
  // A listener below the child is accepted without a look at its program or arguments; any other
  // has to pass the sidecar test.
  holder.ours = below_child || is_adoptable_dashboard(*listener, identity.sidecar);
  return holder;
}

std::string foreign_holder_text(std::uint16_t port, const DashboardPortHolder& holder) {
  return holder.listener ? fmt::format("another program holds the dashboard port {} (PID {})", port,
                                       *holder.listener)
                         : fmt::format("another program holds the dashboard port {}", port);
}

} // namespace lumetra::desktop_lib
