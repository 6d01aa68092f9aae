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
// and `stop` ask; another install's service on `state.runtime_port` is none of ours.
[[nodiscard]] ServiceState service_state(const AppState& state);

// The typed cause of a runtime call that reached no runtime while the service runs: it is
// starting (or restarting), not stopped.
struct RuntimeStarting {
  bool operator==(const RuntimeStarting&) const = default;
};

} // namespace lumetra::dashboard
