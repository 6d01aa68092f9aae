#pragma once
// What the program needs of sockets that a server library opens for it.

#include "common/error.hpp"

#include <cstdint>

namespace lumetra::platform {

// A socket as the system names it (a descriptor here, a SOCKET handle on Windows).
using NativeSocket = std::intptr_t;

// Lets a listening socket bind an address whose earlier connections still linger
// (SO_REUSEADDR) and nothing more: no second listener may share the port. Errors name the
// OS text.
[[nodiscard]] Status allow_address_reuse(NativeSocket socket);

} // namespace lumetra::platform
