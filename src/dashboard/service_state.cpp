#include "dashboard/service_state.hpp"

#include "service/service_files.hpp"

#include <cstdint>
#include <optional>

namespace lumetra::dashboard {

ServiceState service_state(const AppState& state) {
  std::optional<service::InstallService> found;
  const auto pid =
      service::read_pid_for(state.install_dir, pid_file_name(service::ManagedProcess::Service));
  if (pid) {
    found = service::open_service(state.install_dir, *pid);
  }
  if (!found) {
    found = service::find_service(state.install_dir, state.runtime_port);
  }
  if (!found) {
    return ServiceState::None;
  }
  return found->stopping ? ServiceState::Stopping : ServiceState::Running;
}

} // namespace lumetra::dashboard
