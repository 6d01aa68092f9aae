#pragma once
// The watch behind the window's line "The service did not start: …", which stands only until
// the service runs: the dashboard of this program says whether the service of its install
// runs (GET /api/service, the answer its own page shows), asked on a thread of its own at an
// interval until it says so. Only our own dashboard's answer counts: before each question the
// watch asks whether the dashboard port is held by it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

namespace lumetra::desktop_lib {

// How long one question may take, and the interval between two.
inline constexpr std::chrono::seconds k_service_question_bound{5};
inline constexpr std::chrono::seconds k_service_watch_interval{2};

// Whether a GET /api/service answer (its status and body) says that the service runs.
[[nodiscard]] bool reports_service_running(int status, std::string_view body);

class ServiceWatch {
public:
  struct Settings {
    std::uint16_t dashboard_port = 0;
    std::chrono::milliseconds interval = k_service_watch_interval;
    // Whether our own dashboard holds the port now; asked on the watch's thread.
    std::function<bool()> ours;
  };
  // Starts the watch; `on_running` is called once, on the watch's thread, when the service
  // runs, and the watch ends there.
  ServiceWatch(Settings settings, std::function<void()> on_running);
  // Ends the watch and waits for its thread (a question in flight ends within about a second).
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

private:
  std::jthread m_thread;
};

} // namespace lumetra::desktop_lib
