#pragma once
// Whether this process may change a file, asked before it is replaced.

#include "common/error.hpp"

#include <filesystem>

namespace lumetra::platform {

// Succeeds when this process may write the file at `path` (links followed), as the system
// decides for the process's effective user: permission bits, ownership, access lists and a
// read-only file system all count, and a privileged user may write what the bits forbid.
// A replacement by rename needs only the folder's permission, so a writer that replaces a
// user's file asks this first. Errors: "cannot write <path>: <OS text>", such as
// "Permission denied" or "Read-only file system".
[[nodiscard]] Status require_writable(const std::filesystem::path& path);

} // namespace lumetra::platform
