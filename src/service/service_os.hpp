#pragma once
// The logon autostart of the service, as the status panel, the autostart commands and the
// dashboard see it.

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::service::service_os {

// The kind of autostart mechanism; `text_name` is what the dashboard reports.
enum class AutostartKind { Launchd, Systemd, Schtasks, Unknown };

[[nodiscard]] constexpr std::string_view text_name(AutostartKind kind) {
  switch (kind) {
  case AutostartKind::Launchd:
    return "Launchd";
  case AutostartKind::Systemd:
    return "Systemd";
  case AutostartKind::Schtasks:
    return "Schtasks";
  case AutostartKind::Unknown:
    break;
  }
  return "Unknown";
}

struct AutostartStatus {
  std::string name = "lumetra-mcp"; // the task name
  // True: the task is registered; false: the query ran and found none (or failed); absent:
  // the query tool could not be started. Only true counts as enabled.
  std::optional<bool> enabled;
  AutostartKind kind = AutostartKind::Schtasks;
  bool operator==(const AutostartStatus&) const = default;
};

} // namespace lumetra::service::service_os
