#include "platform/file_access.hpp"

#include "platform/posix/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace lumetra::platform {

Status require_writable(const std::filesystem::path& path) {
  // AT_EACCESS: the effective user decides, as it does for an open.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(posix::os_call_error("cannot write", path));
  }
  return {};
}

} // namespace lumetra::platform
