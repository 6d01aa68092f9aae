// Stand-in until the supervisor is built; deleted whole when it arrives.

#include "service/supervisor.hpp"

#include "common/not_built.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::service::supervisor {

Result<int> exec_base(std::vector<std::string> args) {
  const std::string shown =
      args.empty() ? "no arguments" : fmt::format("args: {}", fmt::join(args, " "));
  return fail_not_built("supervisor::exec_base", shown);
}

} // namespace lumetra::service::supervisor
