#include "service/locator.hpp"

#include "common/number.hpp"
#include "common/strings.hpp"
#include "platform/folder_mark.hpp"
#include "platform/fs.hpp"
#include "service/self_started.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace lumetra::service {
namespace {

using State = Located::State;

// The port on the command line of a process of ours: a supervisor's flags, or the options
// after the dashboard's command.
std::optional<std::uint16_t> port_on_command_line(ManagedProcess kind,
                                                  const platform::ProcessHandle& process) {
  auto args = process.arguments();
  if (!args) {
    return std::nullopt;
  }
  if (kind == ManagedProcess::Dashboard) {
    const std::size_t command = self_started(kind).command.size();
    args->erase(args->begin(),
                args->begin() + static_cast<std::ptrdiff_t>(std::min(command, args->size())));
  }
  const auto port = RuntimeFlags::read(*args).port;
  return port && *port != 0 ? port : std::nullopt;
}

// The port a located process of this install serves: for the service whose pid file names
// it, the recorded one; else the one its command line names.
std::optional<std::uint16_t> served_port(ManagedProcess kind, const platform::ProcessHandle& found,
                                         const std::filesystem::path& dir) {
  if (kind == ManagedProcess::Service && read_pid(dir) == static_cast<std::uint32_t>(found.pid())) {
    const auto text = platform::read_file(port_file_path(dir), platform::k_max_number_file_bytes);
    const auto port = text ? number::parse_port(strings::trim(*text)) : std::nullopt;
    if (port && *port != 0) {
      return port;
    }
  }
  return port_on_command_line(kind, found);
}

Located of_install(ManagedProcess kind, const std::filesystem::path& dir, std::uint32_t pid) {
  auto process = open_managed(kind, pid);
  if (!process) {
    return {};
  }
  // The keeper below a supervisor passes the identity rule too, but keeps none of its
  // supervisor's descriptors, the mark among them.
  const platform::FolderHold hold = platform::folder_hold(*process, dir);
  if (hold == platform::FolderHold::None) {
    return {};
  }
  const auto port = served_port(kind, *process, dir);
  return {hold == platform::FolderHold::Leaving ? State::Stopping : State::Running,
          std::move(process), port};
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
  return {State::External, std::move(found), port};
}

// The one of `found` (the recorded process first, when the pid file names one of ours) that
// the caller means: the one on the asked port, else the recorded one, else one running, else
// one stopping.
Located choose(std::vector<Located> found, bool recorded, std::optional<std::uint16_t> port) {
  const auto pick = [&](auto&& matches) -> std::optional<Located> {
    for (Located& candidate : found) {
      if (matches(candidate)) {
        return std::move(candidate);
      }
    }
    return std::nullopt;
  };
  if (auto on_port = pick(
          [&](const Located& c) { return port && c.port == port && c.state == State::Running; })) {
    return std::move(*on_port);
  }
  if (recorded) {
    return std::move(found.front());
  }
  if (auto running = pick([](const Located& c) { return c.state == State::Running; })) {
    return std::move(*running);
  }
  return found.empty() ? Located{} : std::move(found.front());
}

} // namespace

Located locate(ManagedProcess kind, const std::filesystem::path& dir,
               std::optional<std::uint16_t> port) {
  std::vector<Located> found;
  const auto recorded_pid = read_pid_for(dir, pid_file_name(kind));
  if (recorded_pid) {
    if (Located recorded = of_install(kind, dir, *recorded_pid); recorded.ours()) {
      found.push_back(std::move(recorded));
    }
  }
  const bool recorded = !found.empty();
  // A pid file lost, or taken over by another run, must not leave the process out of reach.
  for (const platform::Pid pid : platform::instances_of_this_program()) {
    if (recorded && std::cmp_equal(pid, *recorded_pid)) {
      continue;
    }
    if (Located other = of_install(kind, dir, static_cast<std::uint32_t>(pid)); other.ours()) {
      found.push_back(std::move(other));
    }
  }
  if (!found.empty()) {
    return choose(std::move(found), recorded, port);
  }
  return port ? external_on(kind, *port) : Located{};
}

Located locate_service() {
  return locate(ManagedProcess::Service, default_install_dir(), effective_port(std::nullopt));
}

} // namespace lumetra::service
