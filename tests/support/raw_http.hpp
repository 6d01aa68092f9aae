#pragma once
// An HTTP/1.1 exchange written byte for byte, for tests of servers that must cope with
// requests no ordinary client sends (two Host headers, none, raw bytes in a target).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra::test {

struct RawAnswer {
  int status = 0; // 0 when no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Connects to 127.0.0.1:`port`, sends `request` as it is and reads until the server closes
// the connection (send "Connection: close") or `timeout` passes.
[[nodiscard]] RawAnswer raw_exchange(std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace lumetra::test
