// Stand-ins until the service control is built: each operation fails with one line that
// names it and its arguments. Deleted whole when the real operations arrive.

#include "service/service.hpp"

#include "common/not_built.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::service {
namespace {

std::unexpected<Error> not_built(std::string_view operation, const ServiceOptions& options) {
  std::vector<std::string> args = options.runtime_flags;
  if (options.port) {
    args.emplace_back("--port");
    args.push_back(std::to_string(*options.port));
  }
  if (options.json) {
    args.emplace_back("--json");
  }
  const std::string shown =
      args.empty() ? "no arguments" : fmt::format("args: {}", fmt::join(args, " "));
  return fail_not_built(operation, shown);
}

} // namespace

Status start(const ServiceOptions& options) {
  return not_built("service::start", options);
}
Status stop(const ServiceOptions& options) {
  return not_built("service::stop", options);
}
Status restart(const ServiceOptions& options) {
  return not_built("service::restart", options);
}
Status status(const ServiceOptions& options) {
  return not_built("service::status", options);
}

// The pid file alone until the health probe is built.
bool is_running(std::uint16_t /*port*/) {
  return is_running(ManagedProcess::Service, default_install_dir());
}

} // namespace lumetra::service
