// The reader of state.json on any bytes: it must never crash, and whatever it accepts must be
// written and read back to the same record and the same text.
#include "runtime/update_state.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = lumetra::runtime::UpdateState::deserialize(text);
  if (!state) {
    return 0;
  }
  const auto written = state->serialize();
  if (!written) {
    __builtin_trap(); // an accepted text was not valid UTF-8
  }
  const auto again = lumetra::runtime::UpdateState::deserialize(*written);
  if (!again || !(*again == *state)) {
    __builtin_trap();
  }
  const auto rewritten = again->serialize();
  if (!rewritten || *rewritten != *written) {
    __builtin_trap();
  }
  return 0;
}
