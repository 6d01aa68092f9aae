#pragma once
// The one-line failure of a command whose operation a later change builds. Used only by the
// *_placeholder.cpp stand-ins; goes away with the last of them.

#include "common/error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace lumetra {

// "`<operation>` is not available in this build yet (<details>)".
[[nodiscard]] inline std::unexpected<Error> fail_not_built(std::string_view operation,
                                                           std::string_view details) {
  return fail(fmt::format("`{}` is not available in this build yet ({})", operation, details));
}

} // namespace lumetra
