#pragma once
// Who holds the TCP sockets of a local port, beyond its listener (see `listener_lineage`).

#include <cstdint>
#include <vector>

namespace lumetra::platform {

// The owners (user ids) of the TCP sockets on `port` of a local address: its listener and the
// connections it accepted, whatever process holds them (another user's included).
[[nodiscard]] std::vector<std::uint32_t> port_socket_owners(std::uint16_t port);

} // namespace lumetra::platform
