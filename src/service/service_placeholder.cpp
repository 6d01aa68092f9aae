// Stand-ins until the service control is built: each operation fails with one line that
// names it and its arguments. Deleted whole when the real operations arrive.

#include "service/service.hpp"

#include "common/not_built.hpp"

#include "common/number.hpp"
#include "platform/env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::service {
namespace {

std::unexpected<Error> not_built(std::string_view operation, const std::vector<std::string>& args) {
  const std::string shown =
      args.empty() ? "no arguments" : fmt::format("args: {}", fmt::join(args, " "));
  return fail_not_built(operation, shown);
}

} // namespace

Status start(const std::vector<std::string>& args) {
  return not_built("service::start", args);
}
Status stop(const std::vector<std::string>& args) {
  return not_built("service::stop", args);
}
Status restart(const std::vector<std::string>& args) {
  return not_built("service::restart", args);
}
Status status(const std::vector<std::string>& args) {
  return not_built("service::status", args);
}

bool is_running(std::uint16_t /*port*/) {
  return false;
}

// The named port, LUMETRA_PORT (8585 when set but invalid) and the default until the service
// files are built.
std::uint16_t effective_port(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") {
      if (const auto port = number::parse_port(args[i + 1])) {
        return *port;
      }
    }
  }
  if (const auto value = platform::get_env("LUMETRA_PORT")) {
    return number::parse_port(*value).value_or(8585);
  }
  return 8585;
}

} // namespace lumetra::service
