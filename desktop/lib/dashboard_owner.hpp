#pragma once
// Who serves the dashboard port. The window's page gets the shell's commands only from the
// dashboard of this program: the dashboard child it started (the listener is the child or
// runs below it), or a running dashboard of the same lumetra-mcp and the same user that it
// took over when its own child could not bind the port. Both are checked by the listening
// process (its owner, its program file, its command line), found from the socket tables;
// the page's origin alone says nothing about who answers at it.

#include "common/error.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumetra::desktop_lib {

struct DashboardIdentity {
  std::uint16_t port = 0;
  std::optional<platform::Pid> child; // the dashboard child this program started
  std::filesystem::path sidecar;      // the lumetra-mcp beside this program
};

struct DashboardPortHolder {
  bool ours = false;
  // The listening process, when it can be seen (another user's cannot).
  std::optional<platform::Pid> listener;
};

// Who listens on the identity's port now.
[[nodiscard]] DashboardPortHolder dashboard_port_holder(const DashboardIdentity& identity);

// The dashboard that an earlier start of this program left on `port` when it ended without
// stopping it: a `dashboard serve` of the lumetra-mcp beside this program (`sidecar`), run by
// this user, that a program like this one started as its child (only those get the page key
// in their environment, `net::page_proof::k_key_variable`), and whose parent no longer runs
// this program's file (`own_program`; a program of ours still running keeps its child). None
// when the port holds anything else, a dashboard of the command line's included.
[[nodiscard]] std::optional<platform::ProcessHandle>
leftover_dashboard(std::uint16_t port, const std::filesystem::path& sidecar,
                   const std::filesystem::path& own_program);

// "another program holds the dashboard port <port> (PID <pid>)", the PID only when known.
[[nodiscard]] std::string foreign_holder_text(std::uint16_t port,
                                              const DashboardPortHolder& holder);

} // namespace lumetra::desktop_lib
