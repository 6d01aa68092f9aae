/*
 * Lets a socket bind an address whose earlier connections still linger in TIME_WAIT, if called
 * before the bind.
 */
#include "platform/socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace lumetra::platform {

Status allow_address_reuse(NativeSocket socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    return fail(Error::from_errno("cannot set SO_REUSEADDR"));
  }
  return {};
}

} // namespace lumetra::platform
