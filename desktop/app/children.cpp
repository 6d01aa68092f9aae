// Starting the children, relaying their output and telling of their ends.

#include "children.hpp"

#include "lib/dashboard_owner.hpp"
#include "lib/error_text.hpp"
#include "lib/relay.hpp"
#include "net/page_proof.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace lumetra::desktop_lib {
namespace {

std::string port_text(std::uint16_t port) {
  return std::to_string(port);
}

// Runs `notice` with `text` on the main thread.
void tell(const ChildNotice& notice, std::string text) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [notice, text = std::move(text)] { notice(text); },
      Qt::QueuedConnection);
}

// What a relay saw of its child: the last line on standard error and the termination.
struct Outcome {
  std::string last_error_line;
  std::optional<ChildEvent> termination;

  NextEvent watching(std::shared_ptr<ChildEvents> events) {
    return [this, events = std::move(events)] {
      auto event = events->next();
      if (event && event->kind == ChildEvent::Kind::Stderr) {
        last_error_line = line_text(event->data);
      } else if (event && event->kind == ChildEvent::Kind::Terminated) {
        termination = *event;
      }
      return event;
    };
  }
  // "<subject> ended with exit code 1: <its last error line>".
  [[nodiscard]] std::string text(std::string_view subject) const {
    const std::string end = end_text(subject, termination);
    return last_error_line.empty() ? end : end + ": " + last_error_line;
  }
  [[nodiscard]] bool succeeded() const {
    return termination && termination->code == 0 && !termination->signal;
  }
};

// How long the end of a leftover dashboard is waited for before the child is started anyway
// (it then fails to bind, and says so).
constexpr std::chrono::seconds k_leftover_end_bound{10};

void end_leftover_dashboard(const ChildSettings& settings) {
  const auto leftover =
      leftover_dashboard(settings.dashboard_port, settings.sidecar, settings.program);
  if (!leftover) {
    return;
  }
  if (auto killed = leftover->kill(); !killed) {
    write_stderr_line(fmt::format("[desktop] cannot end the dashboard (PID {}) that an earlier "
                                  "start left on port {}: {}\n",
                                  leftover->pid(), settings.dashboard_port,
                                  error_text(killed.error())));
    return;
  }
  if (!leftover->wait_for_end(k_leftover_end_bound)) {
    write_stderr_line(fmt::format("[desktop] the dashboard (PID {}) that an earlier start left on "
                                  "port {} has not ended within {} s\n",
                                  leftover->pid(), settings.dashboard_port,
                                  k_leftover_end_bound.count()));
    return;
  }
  write_stderr_line(fmt::format("[desktop] ended the dashboard (PID {}) that an earlier start "
                                "left on port {}\n",
                                leftover->pid(), settings.dashboard_port));
}

} // namespace

Status start_service_child(const ChildSettings& settings, ChildNotice on_failure) {
  // The service's port is the locator's answer, as for any `start`: the one this install's
  // service runs on, else the one a new start takes.
  SidecarCommand start{settings.sidecar, {"start"}, {}};
  if (settings.pin) {
    start.env["LUMETRA_MCP_VERSION"] = *settings.pin;
  }
  auto started = LUMETRA_TRY(spawn_sidecar(start));
  std::thread([child = std::move(started), on_failure = std::move(on_failure)]() mutable {
    Outcome outcome;
    relay_service_output(outcome.watching(child.events), standard_sink());
    child.handle.reset();
    if (!outcome.succeeded()) {
      tell(on_failure, outcome.text("lumetra-mcp start"));
    }
  }).detach();
  return {};
}

Status start_dashboard_child(DashboardState& state, const ChildSettings& settings,
                             ChildNotice on_end) {
  end_leftover_dashboard(settings);
  SidecarCommand serve{
      settings.sidecar, {"dashboard", "serve", "--port", port_text(settings.dashboard_port)}, {}};
  if (!settings.dashboard_key.empty()) {
    serve.env[std::string(net::page_proof::k_key_variable)] = settings.dashboard_key;
  }
  auto dashboard = LUMETRA_TRY(spawn_sidecar(serve));
  {
    std::lock_guard lock(state.mutex);
    state.daemon = dashboard.handle;
    state.end.reset();
  }
  std::thread([&state, handle = std::weak_ptr<SidecarHandle>(dashboard.handle),
               events = dashboard.events, on_end = std::move(on_end)] {
    Outcome outcome;
    relay_dashboard_output(outcome.watching(events), standard_sink());
    {
      std::lock_guard lock(state.mutex);
      // A child that the exit stopped, or that another one replaced, is no news.
      if (!state.daemon || state.daemon != handle.lock()) {
        return;
      }
      state.end = outcome.text("the dashboard");
    }
    tell(on_end, outcome.text("the dashboard"));
  }).detach();
  return {};
}

Result<bool> restart_ended_dashboard(DashboardState& state, const ChildSettings& settings,
                                     ChildNotice on_end) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.end) {
      return false;
    }
    state.end.reset();
  }
  LUMETRA_TRY(start_dashboard_child(state, settings, std::move(on_end)));
  return true;
}

} // namespace lumetra::desktop_lib
