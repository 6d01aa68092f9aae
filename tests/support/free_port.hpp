#pragma once
// The one source of ports for tests, scripts and fixtures: every port a test hands to a
// program that binds it later comes from here (tests/support/free_port.py follows the same
// rule for the Python tests and the shell scripts, and the two share the reservations).
//
// Binding port 0 and closing it again is a race: the kernel draws that number from its
// ephemeral range, and every outgoing connection of the tests running beside draws its local
// port from the same range, so a client socket can hold the number by the time the program
// under test binds it. The ports handed out here instead
//   - lie from k_lowest_test_port up, outside /proc/sys/net/ipv4/ip_local_port_range, so that
//     no outgoing connection takes them;
//   - are reserved across processes: the reserving process binds the abstract local socket
//     "\0lumetra-test-port-<port>", which one process at a time can hold and which goes away
//     with it, so two tests never hold the same number;
//   - are checked free (a plain bind of 127.0.0.1:<port>, without SO_REUSEADDR, succeeds)
//     once reserved.
// A reservation lasts as long as the process, which is one test case under ctest.

#include <cstdint>
#include <string>

namespace lumetra::test {

inline constexpr std::uint16_t k_lowest_test_port = 20000;

// An inclusive range of ports.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
// The kernel's ephemeral range; {32768, 60999} when it cannot be read.
[[nodiscard]] PortRange ephemeral_port_range();
// The name of the abstract local socket that reserves `port`, without its leading NUL.
[[nodiscard]] std::string port_reservation_name(std::uint16_t port);

// Reserves `port` for this process when no process (this one included) holds it yet and
// 127.0.0.1:<port> can be bound; false otherwise. Outside the ephemeral range or not.
[[nodiscard]] bool reserve_port(std::uint16_t port);

// A port on 127.0.0.1, outside the ephemeral range, that nothing was bound to when it was
// reserved and that this process holds reserved until it ends. Throws std::runtime_error
// when every candidate is taken.
[[nodiscard]] std::uint16_t free_port();

} // namespace lumetra::test
