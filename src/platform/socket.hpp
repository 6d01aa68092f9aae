#pragma once
// What the program needs of sockets that a server library opens for it.

#include "common/error.hpp"

#include <cstdint>
#include <system_error>

namespace lumetra::platform {

// A socket as the system names it (a descriptor here, a SOCKET handle on Windows).
using NativeSocket = std::intptr_t;

// Lets a listening socket bind an address whose earlier connections still linger
// (SO_REUSEADDR) and nothing more: no second listener may share the port. Errors name the
// OS text.
[[nodiscard]] Status allow_address_reuse(NativeSocket socket);

// Lets a socket that already listens queue up to `backlog` connections not yet accepted (a
// second listen, which only changes the queue's length). Errors name the OS text.
[[nodiscard]] Status widen_listen_backlog(NativeSocket socket, int backlog);

// The OS error that the last failed socket call of this thread left behind.
[[nodiscard]] std::error_code last_socket_error();

} // namespace lumetra::platform
