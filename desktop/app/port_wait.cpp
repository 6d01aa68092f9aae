// The wait for the dashboard child's port.

#include "port_wait.hpp"

#include <QTcpSocket>
#include <QThread>

#include <algorithm>

namespace lumetra::desktop_lib {

void wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The cast drops fractions, so less than one whole millisecond left counts as time up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return;
    }
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (socket.waitForConnected(static_cast<int>(std::max<std::int64_t>(left.count(), 1)))) {
      socket.abort();
      return;
    }
    socket.abort();
    // The pause is not cut to the time left: an attempt refused with 50 ms to go still sleeps 200
    // ms, and the wait ends about 150 ms late.
    QThread::msleep(static_cast<unsigned long>(DASHBOARD_POLL_INTERVAL.count()));
  }
}

} // namespace lumetra::desktop_lib
