// The desktop's wait for the dashboard port, against real listening sockets on 127.0.0.1.
#include "app/port_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace lumetra::desktop_lib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on a port the system picks that never accepts; with `backlog` 0 its queue holds
// one connection, and the handshakes of the next ones are never answered.
class Listener {
public:
  explicit Listener(int backlog) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(m_fd, backlog), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_port = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    for (const int fd : m_clients) {
      ::close(fd);
    }
    ::close(m_fd);
  }

  [[nodiscard]] std::uint16_t port() const { return m_port; }

  // Fills the queue with a connection of its own.
  void fill_queue() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(m_port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    m_clients.push_back(fd);
  }

private:
  int m_fd;
  std::uint16_t m_port = 0;
  std::vector<int> m_clients;
};

TEST(WaitForPort, ReturnsAtOnceWhenThePortAcceptsAndByTheDeadlineWhenItNeverAnswers) {
  Listener ready(16);
  auto started = Clock::now();
  wait_for_port(ready.port(), 20s);
  EXPECT_LT(Clock::now() - started, 2s) << "a port that accepts is ready at the first attempt";

  // Every attempt's handshake goes unanswered: the wait ends at its deadline all the same,
  // give or take one pause (and a loaded machine), never after a handshake's minutes.
  Listener full(0);
  full.fill_queue();
  started = Clock::now();
  wait_for_port(full.port(), 1500ms);
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 1500ms + DASHBOARD_POLL_INTERVAL + 5s);
}

} // namespace
} // namespace lumetra::desktop_lib
