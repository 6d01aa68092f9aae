/*
 * Narrows what the locator found to two answers: a state for this install alone, and a yes or no
 * for the page.
 */
#include "dashboard/service_state.hpp"

#include "service/locator.hpp"

namespace lumetra::dashboard {

ServiceState service_state(const AppState& state) {
  switch (state.runtime().service.state) {
  case service::Located::State::Running:
    return ServiceState::Running;
  case service::Located::State::Stopping:
    return ServiceState::Stopping;
  case service::Located::State::None:
  // Another install's service is None here, though counts_as_running says yes to it.
  case service::Located::State::External:
    break;
  }
  return ServiceState::None;
}

bool counts_as_running(const service::Located& found) {
  return found.state == service::Located::State::Running ||
         found.state == service::Located::State::External;
}

} // namespace lumetra::dashboard
