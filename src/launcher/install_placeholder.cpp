// Stand-in until the install wizard is built; deleted whole when it arrives.

#include "launcher/install.hpp"

#include "common/not_built.hpp"

#include <fmt/format.h>

namespace lumetra::launcher {

Result<int> dispatch_install(bool quiet) {
  return fail_not_built("launcher::dispatch_install", fmt::format("quiet: {}", quiet));
}

} // namespace lumetra::launcher
