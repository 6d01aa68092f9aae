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

// The service of `state.install_dir` on `state.runtime_port`, by the rule the command line's
// `status` and `start` use: the live supervisor that the pid file names, else one found
// among the running processes of this program that serves the port.
[[nodiscard]] ServiceState service_state(const AppState& state);

// The typed cause of a runtime call that reached no runtime while the service runs: it is
// starting (or restarting), not stopped.
struct RuntimeStarting {
  bool operator==(const RuntimeStarting&) const = default;
};

} // namespace lumetra::dashboard
