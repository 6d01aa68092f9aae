// Stand-ins until the service control is built: each operation fails with one line that
// names it and its arguments. Deleted whole when the real operations arrive.

#include "service/service.hpp"

#include "common/not_built.hpp"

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

} // namespace lumetra::service
