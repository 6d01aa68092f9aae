// Starting the children, relaying their output and telling of their ends.

#include "children.hpp"

#include "lib/relay.hpp"
#include "net/page_proof.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <fmt/format.h>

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
  [[nodiscard]] std::string text() const {
    std::string record = termination ? termination_record(*termination) : "no exit status";
    return last_error_line.empty() ? record : record + ": " + last_error_line;
  }
  [[nodiscard]] bool succeeded() const {
    return termination && termination->code == 0 && !termination->signal;
  }
};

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
      tell(on_failure, outcome.text());
    }
  }).detach();
  return {};
}

Status start_dashboard_child(DashboardState& state, const ChildSettings& settings,
                             ChildNotice on_end) {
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
      state.end = outcome.text();
    }
    tell(on_end, outcome.text());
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
