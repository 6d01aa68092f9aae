#pragma once
// A plain HTTP(S) GET with a size cap, for the self-update.

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Follows redirects; fails on a transport error and when the body is larger than `max_bytes`.
[[nodiscard]] Result<HttpAnswer> http_get(std::string_view url, std::uint64_t max_bytes);

} // namespace lumetra::desktop_lib
