#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

constexpr unsigned k_highest_port = 65535;

// The reservations this process holds: open until the process ends, on purpose.
struct Reservations {
  std::mutex mutex;
  std::vector<int> sockets;
  std::size_t next_candidate = 0; // index into the candidates where the next search starts
  bool started = false;
};

Reservations& reservations() {
  static Reservations* const held = new Reservations(); // never destroyed: held to the end
  return *held;
}

std::vector<std::uint16_t> candidate_ports() {
  const PortRange ephemeral = ephemeral_port_range();
  std::vector<std::uint16_t> ports;
  for (unsigned port = k_lowest_test_port; port <= k_highest_port; ++port) {
    if (port < ephemeral.first || port > ephemeral.last) {
      ports.push_back(static_cast<std::uint16_t>(port));
    }
  }
  return ports;
}

// The bound reservation socket, or -1 when another socket holds the name.
int bind_reservation(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("cannot open a local socket");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = port_reservation_name(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size()); // sun_path[0] stays NUL
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether 127.0.0.1:<port> can be bound now by a socket that asks for no reuse: nothing
// listens there, on the wildcard address either, and no connection lingers on it.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("cannot open a socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

bool reserve_locked(Reservations& held, std::uint16_t port) {
  const int fd = bind_reservation(port);
  if (fd < 0) {
    return false;
  }
  if (!bindable(port)) {
    ::close(fd);
    return false;
  }
  held.sockets.push_back(fd);
  return true;
}

} // namespace

PortRange ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  unsigned last = 0;
  if (in >> first >> last && first <= last && last <= k_highest_port) {
    return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
  }
  return {32768, 60999};
}

std::string port_reservation_name(std::uint16_t port) {
  return fmt::format("lumetra-test-port-{}", port);
}

bool reserve_port(std::uint16_t port) {
  Reservations& held = reservations();
  const std::scoped_lock lock(held.mutex);
  return reserve_locked(held, port);
}

std::uint16_t free_port() {
  static const std::vector<std::uint16_t> candidates = candidate_ports();
  if (candidates.empty()) {
    throw std::runtime_error(
        fmt::format("no port from {} up lies outside the ephemeral range", k_lowest_test_port));
  }
  Reservations& held = reservations();
  const std::scoped_lock lock(held.mutex);
  if (!held.started) {
    // Processes start their search at different places, so that they seldom meet.
    held.next_candidate = std::random_device{}() % candidates.size();
    held.started = true;
  }
  for (std::size_t tried = 0; tried < candidates.size(); ++tried) {
    const std::uint16_t port = candidates[held.next_candidate];
    held.next_candidate = (held.next_candidate + 1) % candidates.size();
    if (reserve_locked(held, port)) {
      return port;
    }
  }
  throw std::runtime_error("every port outside the ephemeral range is taken");
}

} // namespace lumetra::test
