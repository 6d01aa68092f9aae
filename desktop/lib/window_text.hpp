#pragma once
// What the window says on our own page in place of the dashboard, and the way back it offers:
// the tray's "Open Dashboard" only where there is a tray, and a new start of the program,
// which hands over to the running one, always.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib {

// "Choose “Open Dashboard” in the tray, or start Lumetra MCP again, to bring it back." with a
// tray, "Start Lumetra MCP again to bring it back." without one.
[[nodiscard]] std::string way_back_text(bool tray);

// The dashboard is not there: how its child ended (`end`, "the dashboard ended with exit code
// 1: <its last error line>"), or, while it runs, that it gives no answer on `port` yet; then
// the way back.
[[nodiscard]] std::string absent_dashboard_text(const std::optional<std::string>& end,
                                                std::uint16_t port, bool tray);

// The window's page process ended (`what`: "was killed", "crashed with exit code 11"): while
// the window loads the dashboard again it says so, otherwise it gives the way back.
[[nodiscard]] std::string page_process_text(std::string_view what, bool reloading, bool tray);

} // namespace lumetra::desktop_lib
