#pragma once
// The two lumetra-mcp children and what became of them: the start child, whose failure the
// window shows, and the dashboard child, started at setup and again when the user asks for the
// dashboard after it ended (one start at a time), whose end the window shows. The child is
// not started again by itself: an ended dashboard stays ended until the user asks. Both end
// with this program however it ends (their parent-death signal); a dashboard that an earlier
// start left on the port all the same (one that outlived a build without that) is ended
// before the child is started, so that the child takes the port.

#include "lib/sidecar.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumetra::desktop_lib {

// The program's only managed state: the dashboard child, from the setup until the exit, and
// how the last one ended.
struct DashboardState {
  std::mutex mutex;
  std::shared_ptr<SidecarHandle> daemon;
  // "the dashboard ended with exit code 1" and the child's last line on standard error; none
  // while it runs.
  std::optional<std::string> end;
};

struct ChildSettings {
  std::filesystem::path program; // this program's own file
  std::filesystem::path sidecar;
  std::uint16_t dashboard_port = 0;
  std::optional<std::string> pin;
  // This start's key, handed to each dashboard child in its environment alone
  // (`net::page_proof`); empty when none could be made.
  std::string dashboard_key;
};

// Runs on the main thread with a text of what happened.
using ChildNotice = std::function<void(const std::string&)>;

// Starts `lumetra-mcp start` and its relay; `on_failure` hears of an end other than success
// ("lumetra-mcp start ended with exit code 1"), with the child's last line on standard error.
// Fails when the child cannot be started.
[[nodiscard]] Status start_service_child(const ChildSettings& settings, ChildNotice on_failure);

// Ends a dashboard that an earlier start left on the port (and says so on standard error), then
// starts the dashboard child and its relay; `on_end` hears of its end, with its last line on
// standard error. Fails when the child cannot be started.
[[nodiscard]] Status start_dashboard_child(DashboardState& state, const ChildSettings& settings,
                                           ChildNotice on_end);

// Starts the dashboard child again when the last one ended; true when it did.
[[nodiscard]] Result<bool>
restart_ended_dashboard(DashboardState& state, const ChildSettings& settings, ChildNotice on_end);

} // namespace lumetra::desktop_lib
