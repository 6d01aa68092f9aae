// Stand-ins until the update commands are built; deleted whole when they arrive.

#include "runtime/update_commands.hpp"

#include "common/not_built.hpp"

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

std::unexpected<Error> not_built(std::string_view operation, std::string_view shown) {
  return fail_not_built(fmt::format("launcher::{}", operation), shown);
}

} // namespace

Result<int> run_update() {
  return not_built("run_update", "no arguments");
}

Status update_check(bool json) {
  return not_built("update_check", fmt::format("json: {}", json));
}

Status print_update_status(bool json) {
  return not_built("print_update_status", fmt::format("json: {}", json));
}

} // namespace lumetra::runtime
