#pragma once
// The desktop shell: start-up, the setup sequence, the children, the wait for the dashboard,
// the main window, the tray, deep links and the stop of the dashboard child on exit.

#include "lib/config.hpp"
#include "lib/sidecar.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumetra::desktop_lib {

// The program's only managed state: the dashboard child, from the setup until the exit.
struct DashboardState {
  std::mutex mutex;
  std::shared_ptr<SidecarHandle> daemon;
};

inline constexpr std::chrono::seconds DASHBOARD_WAIT_TIMEOUT{20};
inline constexpr std::chrono::milliseconds DASHBOARD_POLL_INTERVAL{200};

// Runs the program to its end; never returns.
[[noreturn]] void run(int argc, char** argv, std::string_view identifier);

// Waits until 127.0.0.1:`port` accepts a connection or the time-out has passed.
void wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// Kills the dashboard child, if any, and says so on standard error.
void stop_dashboard_daemon(DashboardState& state);

} // namespace lumetra::desktop_lib
