// Stand-ins until the setup, repository and service-control handlers are built; deleted whole
// when route_table.cpp names none of them.

#include "dashboard/handlers_placeholder.hpp"

#include <fmt/format.h>

namespace lumetra::dashboard::placeholder {

#define LUMETRA_DEFINE_PLACEHOLDER(name)                                                           \
  Answer name(const AppState&, const Request&) {                                                   \
    return error_answer(501, "not_built", fmt::format("{} is not built yet", #name));              \
  }
LUMETRA_DASHBOARD_PLACEHOLDERS(LUMETRA_DEFINE_PLACEHOLDER)
#undef LUMETRA_DEFINE_PLACEHOLDER

} // namespace lumetra::dashboard::placeholder
