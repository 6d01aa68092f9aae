// The dashboard's HTTP transport at the socket level: what it does with connections before
// any request is read.
#include "dashboard/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace lumetra::dashboard {
namespace {

// A connection attempt to 127.0.0.1:`port` that has not waited for its handshake yet.
int start_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  return fd;
}

TEST(Server, QueuesABurstOfConnectionsBeforeAcceptingThem) {
  // Bound but not serving: nothing accepts, so every handshake that completes waits in the
  // listen queue. One that does not fit has its SYN dropped and retried only a second later.
  auto server = Server::bind(0);
  ASSERT_TRUE(server.has_value()) << server.error().display();
  constexpr int k_burst = 64;
  static_assert(k_burst <= k_listen_backlog);
  std::vector<int> sockets;
  for (int i = 0; i < k_burst; ++i) {
    sockets.push_back(start_connect((*server)->port()));
    ASSERT_GE(sockets.back(), 0);
  }
  std::vector<pollfd> pending;
  for (const int fd : sockets) {
    pending.push_back({.fd = fd, .events = POLLOUT, .revents = 0});
  }
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    (void)::poll(pending.data(), pending.size(), 50);
    std::erase_if(pending, [&](const pollfd& wait) {
      if ((wait.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return false;
      }
      int error = 0;
      socklen_t length = sizeof(error);
      connected += ::getsockopt(wait.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      return true;
    });
  }
  for (const int fd : sockets) {
    ::close(fd);
  }
  EXPECT_EQ(connected, k_burst);
}

} // namespace
} // namespace lumetra::dashboard
