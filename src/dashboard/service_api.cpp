// The service-control endpoints: start, stop and restart the background service and switch
// its login autostart, each answered once the operation has finished. The operations are
// those of the command line's bare `start`, `stop` and `autostart`; their notices go to the
// dashboard's own standard streams (its logs when it runs detached).

#include "dashboard/handlers.hpp"
#include "platform/reporter.hpp"
#include "service/service.hpp"
#include "service/service_os.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

namespace lumetra::dashboard {

using nlohmann::json;
namespace os = service::service_os;

namespace {

const service::ServiceOptions k_no_options{};

// Autostart changes run one at a time, in the order their requests came: an enable and a
// disable that arrive together must not interleave (a disable that finds no unit yet would
// return while the enable goes on), and the last request's state is the one that holds.
class ArrivalOrder {
public:
  template <class Change> Status run(Change change) {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_turn_changed.wait(lock, [&] { return m_serving == ticket; });
    lock.unlock();
    const auto next = [this] {
      const std::lock_guard relock(m_mutex);
      ++m_serving;
      m_turn_changed.notify_all();
    };
    try {
      Status done = change();
      next();
      return done;
    } catch (...) {
      next();
      throw;
    }
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_turn_changed;
  std::uint64_t m_next = 0;
  std::uint64_t m_serving = 0;
};

ArrivalOrder& autostart_changes() {
  static ArrivalOrder order;
  return order;
}

Status start() {
  return service::start(k_no_options, platform::terminal::std_stream_reporter());
}

Status stop() {
  return service::stop(k_no_options, platform::terminal::std_stream_reporter());
}

// The autostart that runs this executable with `start --port <port>` at login, for this
// install folder.
Status enable(std::uint16_t port) {
  const std::filesystem::path home = os::default_home_dir();
  const os::UnitCommand command = LUMETRA_TRY(os::unit_command_here(port));
  return autostart_changes().run([&] { return os::enable(home, command, os::real_runner); });
}

Status disable() {
  return autostart_changes().run([]() -> Status {
    LUMETRA_TRY(os::disable(os::default_home_dir(), os::real_runner));
    return {};
  });
}

const json k_enabled = {{"autostartEnabled", true}};
const json k_disabled = {{"autostartDisabled", true}};

} // namespace

Answer service_op_with(const json& extra, const std::function<Status()>& operation) {
  try {
    if (Status done = operation(); !done) {
      return internal_error("service_failed", done.error().message());
    }
    json body = extra;
    body["ok"] = true;
    return json_answer(body);
  } catch (const std::exception&) {
    return internal_error("internal_error", "service task panicked");
  } catch (...) {
    return internal_error("internal_error", "service task panicked");
  }
}

Answer service_op(const std::function<Status()>& operation) {
  return service_op_with(json::object(), operation);
}

Answer service_start(const AppState& /*state*/, const Request& /*request*/) {
  return service_op(start);
}

Answer service_stop(const AppState& /*state*/, const Request& /*request*/) {
  return service_op(stop);
}

// The command line's `restart`: the service comes back on the port it served.
Answer service_restart(const AppState& /*state*/, const Request& /*request*/) {
  return service_op(
      [] { return service::restart(k_no_options, platform::terminal::std_stream_reporter()); });
}

// The unit starts the service on the port it runs on now, or the one a start would take.
Answer service_enable(const AppState& state, const Request& /*request*/) {
  const std::uint16_t port = state.runtime_port();
  return service_op_with(k_enabled, [port] { return enable(port); });
}

Answer service_enable_and_start(const AppState& state, const Request& /*request*/) {
  const std::uint16_t port = state.runtime_port();
  return service_op_with(k_enabled, [port]() -> Status {
    LUMETRA_TRY(enable(port));
    return start();
  });
}

Answer service_disable(const AppState& /*state*/, const Request& /*request*/) {
  return service_op_with(k_disabled, disable);
}

Answer service_disable_and_stop(const AppState& /*state*/, const Request& /*request*/) {
  return service_op_with(k_disabled, []() -> Status {
    LUMETRA_TRY(disable());
    return stop();
  });
}

} // namespace lumetra::dashboard
