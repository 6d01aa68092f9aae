// Stand-ins until the install wizard, autostart and version commands are built; deleted
// whole when they arrive.

#include "launcher/install.hpp"

#include "common/not_built.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::launcher {
namespace {

std::unexpected<Error> not_built(std::string_view operation, std::string_view shown) {
  return fail_not_built(fmt::format("launcher::{}", operation), shown);
}

} // namespace

Result<int> dispatch_install(bool quiet) {
  return not_built("dispatch_install", fmt::format("quiet: {}", quiet));
}

Result<int> dispatch_enable(const std::vector<std::string>& args) {
  return not_built("dispatch_enable",
                   args.empty() ? "no arguments" : fmt::format("args: {}", fmt::join(args, " ")));
}

Result<int> dispatch_disable() {
  return not_built("dispatch_disable", "no arguments");
}

Result<int> dispatch_autostart_status() {
  return not_built("dispatch_autostart_status", "no arguments");
}

Status print_version_json() {
  return not_built("print_version_json", "no arguments");
}

} // namespace lumetra::launcher
