#pragma once
// Whether the service of the dashboard's install runs: the one rule that every answer about
// the service's state asks, so that an answer never says "not running" while it runs.

#include "dashboard/app_state.hpp"

namespace lumetra::dashboard {

enum class ServiceState {
  None,     // no service of this install
  Running,  // alive, whether or not its runtime listens yet (a restart's delay)
  Stopping, // its shutdown has begun
};

// The service of `state.install_dir`, by the locator that the command line's `status`, `start`
// and `stop` ask (`AppState::runtime`); another install's service is none of ours.
[[nodiscard]] ServiceState service_state(const AppState& state);

// Whether the page is told that a service runs: this install's, or another install's on the
// port the runtime is reached on, by the locator's identity rule; never a mere answer on the
// port, which any program may give.
[[nodiscard]] bool counts_as_running(const service::Located& found);

// The typed cause of a runtime call that reached no runtime while the service runs: it is
// starting (or restarting), not stopped.
struct RuntimeStarting {
  bool operator==(const RuntimeStarting&) const = default;
};

} // namespace lumetra::dashboard
