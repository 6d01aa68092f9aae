// Stand-in until the supervisor is built; deleted whole when it arrives.

#include "service/supervisor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::supervisor {

Result<int> exec_base(std::vector<std::string> args) {
  const std::string shown =
      args.empty() ? "no arguments" : fmt::format("args: {}", fmt::join(args, " "));
  return fail(
      fmt::format("`supervisor::exec_base` is not available in this build yet ({})", shown));
}

} // namespace lumetra::supervisor
