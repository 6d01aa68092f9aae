#pragma once
// The desktop shell: start-up, the setup sequence, the children, the wait for the dashboard,
// the main window, the tray, deep links and the stop of the dashboard child on exit.

#include "children.hpp"
#include "port_wait.hpp"

#include "lib/config.hpp"
#include "lib/sidecar.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumetra::desktop_lib {

// Runs the program to its end; never returns.
[[noreturn]] void run(int argc, char** argv, std::string_view identifier);

// Kills the dashboard child, if any, and says so on standard error.
void stop_dashboard_daemon(DashboardState& state);

} // namespace lumetra::desktop_lib
