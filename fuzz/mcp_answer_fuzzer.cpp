// The reading of an MCP server's answer body on any bytes, framed as server-sent events or
// not (the first byte decides): it must never crash, events never hold a carriage return,
// and whatever body is accepted unwraps to a value or an error without throwing, shallow
// enough to copy and write out (a deep document is refused, never walked).
#include "service/mcp_answer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  namespace answer = lumetra::service::mcp_answer;
  const bool event_stream = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const answer::Event& event : answer::parse_event_stream(body)) {
    if (event.data.find('\r') != std::string::npos || event.name.find('\n') != std::string::npos) {
      __builtin_trap();
    }
  }
  const auto value = answer::read_body(body, event_stream, 1);
  if (value) {
    // Copying and writing recurse once per level: what is accepted must be shallow enough.
    const auto unwrapped = answer::unwrap_tool_answer(*value);
    if (unwrapped) {
      (void)unwrapped->dump();
    }
  }
  return 0;
}
