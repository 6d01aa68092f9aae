#pragma once
// Errors of failed system calls, for the POSIX implementation files only.

#include "common/error.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::platform::posix {

// "<what> <path>: <OS text>". errno is taken before the message is built, since building it
// allocates and may change errno.
[[nodiscard]] inline Error os_call_error(std::string_view what, const std::filesystem::path& path) {
  const std::error_code code(errno, std::system_category());
  return Error::os(code).context(fmt::format("{} {}", what, path.string()));
}

} // namespace lumetra::platform::posix
