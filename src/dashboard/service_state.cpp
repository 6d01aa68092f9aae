#include "dashboard/service_state.hpp"

#include "service/locator.hpp"

namespace lumetra::dashboard {

ServiceState service_state(const AppState& state) {
  const service::Located found =
      service::locate(service::ManagedProcess::Service, state.install_dir, state.runtime_port);
  switch (found.state) {
  case service::Located::State::Running:
    return ServiceState::Running;
  case service::Located::State::Stopping:
    return ServiceState::Stopping;
  case service::Located::State::None:
  case service::Located::State::External:
    break;
  }
  return ServiceState::None;
}

} // namespace lumetra::dashboard
