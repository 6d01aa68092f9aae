#pragma once
// The wait for the dashboard child's port before the main window opens.

#include <chrono>
#include <cstdint>

namespace lumetra::desktop_lib {

inline constexpr std::chrono::seconds DASHBOARD_WAIT_TIMEOUT{20};
inline constexpr std::chrono::milliseconds DASHBOARD_POLL_INTERVAL{200};

// Waits until 127.0.0.1:`port` accepts a connection or the time-out has passed: attempts one
// after another, a pause of DASHBOARD_POLL_INTERVAL after each that failed, and no attempt
// waiting longer than what is left of the time-out (a connection whose handshake is never
// answered would otherwise hold the GUI thread for minutes).
void wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace lumetra::desktop_lib
