#include "platform/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace lumetra::platform {

Status require_writable(const std::filesystem::path& path) {
  // AT_EACCESS: the effective user decides, as it does for an open.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(Error::from_errno([&] { return fmt::format("cannot write {}", path.string()); }));
  }
  return {};
}

} // namespace lumetra::platform
