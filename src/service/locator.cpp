#include "service/locator.hpp"

#include "platform/folder_mark.hpp"
#include "platform/ports.hpp"
#include "service/self_started.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace lumetra::service {
namespace {

using State = Located::State;

// The port on a dashboard's command line: the options after its command.
std::optional<std::uint16_t> dashboard_port(const platform::ProcessHandle& process) {
  auto args = process.arguments();
  if (!args) {
    return std::nullopt;
  }
  const std::size_t command = self_started(ManagedProcess::Dashboard).command.size();
  args->erase(args->begin(),
              args->begin() + static_cast<std::ptrdiff_t>(std::min(command, args->size())));
  const auto port = RuntimeFlags::read(*args).port;
  return port && *port != 0 ? port : std::nullopt;
}

// Another install's process of this kind that serves `port`: for the service the supervisor
// above the runtime's keeper, for the dashboard the listener itself.
Located external_on(ManagedProcess kind, std::uint16_t port) {
  std::optional<platform::ProcessHandle> found;
  if (kind == ManagedProcess::Service) {
    found = service_behind_port(port);
  } else if (const auto lineage = platform::listener_lineage(port); !lineage.empty()) {
    found = open_managed(kind, static_cast<std::uint32_t>(lineage.front()));
  }
  if (!found) {
    return {};
  }
  return {.state = State::External, .process = std::move(found), .port = port};
}

// The one of `found` that the caller means: the one running on the asked port, else the
// recorded one, else one running, else one stopping.
Located choose(std::vector<Located> found, std::optional<std::uint16_t> port) {
  const auto first = [&](auto&& matches) { return std::ranges::find_if(found, matches); };
  auto chosen =
      first([&](const Located& c) { return port && c.port == port && c.state == State::Running; });
  if (chosen == found.end()) {
    chosen = first([](const Located& c) { return c.recorded; });
  }
  if (chosen == found.end()) {
    chosen = first([](const Located& c) { return c.state == State::Running; });
  }
  if (chosen == found.end()) {
    chosen = found.begin();
  }
  return chosen == found.end() ? Located{} : std::move(*chosen);
}

// The processes that may be this install's: the one the pid file names, and the holders of a
// mark's lock, which the kernel lists in one table; every process of this program only when
// that table cannot be read.
std::vector<std::uint32_t> candidates(std::optional<std::uint32_t> recorded) {
  std::vector<std::uint32_t> pids;
  if (recorded) {
    pids.push_back(*recorded);
  }
  const auto holders = platform::shared_lock_holders();
  for (const platform::Pid pid : holders ? *holders : platform::instances_of_this_program()) {
    const auto id = static_cast<std::uint32_t>(pid);
    if (std::ranges::find(pids, id) == pids.end()) {
      pids.push_back(id);
    }
  }
  return pids;
}

} // namespace

Located locate_pid(ManagedProcess kind, const std::filesystem::path& dir, std::uint32_t pid) {
  auto process = open_managed(kind, pid);
  if (!process) {
    return {};
  }
  // The keeper below a supervisor passes the identity rule too, but keeps none of its
  // supervisor's descriptors, the mark among them.
  const auto hold = platform::folder_hold(*process, dir);
  if (!hold) {
    return {};
  }
  if (kind == ManagedProcess::Dashboard) {
    const auto port = dashboard_port(*process);
    return {.state = State::Running, .process = std::move(process), .port = port};
  }
  // A supervisor that has not shown its sign yet is starting, on a port not yet known.
  const auto sign = hold->sign ? sign_of_number(*hold->sign) : std::nullopt;
  const ServicePhase phase = sign ? sign->phase : ServicePhase::Starting;
  return {.state = phase == ServicePhase::Stopping ? State::Stopping : State::Running,
          .process = std::move(process),
          .port = sign ? std::optional<std::uint16_t>(sign->port) : std::nullopt,
          .phase = phase};
}

Located locate(ManagedProcess kind, const std::filesystem::path& dir,
               std::optional<std::uint16_t> port) {
  // A pid file lost, or taken over by another run, must not leave the process out of reach.
  const auto recorded = read_pid_for(dir, pid_file_name(kind));
  std::vector<Located> found;
  for (const std::uint32_t pid : candidates(recorded)) {
    if (Located candidate = locate_pid(kind, dir, pid); candidate.ours()) {
      candidate.recorded = recorded == pid;
      found.push_back(std::move(candidate));
    }
  }
  if (!found.empty()) {
    return choose(std::move(found), port);
  }
  return port ? external_on(kind, *port) : Located{};
}

std::string_view port_source_name(PortSource source) {
  switch (source) {
  case PortSource::Named:
    return "`--port`";
  case PortSource::Environment:
    return platform::k_service_port_env;
  case PortSource::LastRun:
    return "the port file";
  case PortSource::Default:
    return "the default port";
  case PortSource::Service:
    break;
  }
  return "the running service";
}

PortChoice start_port(const std::filesystem::path& dir, std::optional<std::uint16_t> named) {
  if (named) {
    return {*named, PortSource::Named};
  }
  if (const auto environment = platform::service_port_from_env()) {
    return {*environment, PortSource::Environment};
  }
  if (const auto last = read_port(dir)) {
    return {*last, PortSource::LastRun};
  }
  return {k_default_service_port, PortSource::Default};
}

ServiceEndpoint locate_endpoint(const std::filesystem::path& dir,
                                std::optional<std::uint16_t> named) {
  const PortChoice start = start_port(dir, named);
  Located service = locate(ManagedProcess::Service, dir, start.port);
  if (!named && service.ours() && service.port) {
    const PortChoice served{*service.port, PortSource::Service};
    return {std::move(service), served};
  }
  return {std::move(service), start};
}

std::uint16_t service_port() {
  return locate_endpoint(default_install_dir()).port.port;
}

} // namespace lumetra::service
