// The supervisor's sign: its phase above the 16 bits of its port.

#include "service/service_phase.hpp"

namespace lumetra::service {

// Recovering (2) on port 8585 gives 2 * 65536 + 8585 = 139657; `sign_of_number` undoes exactly
// this layout, so the two must change together.
std::uint32_t sign_number(ServiceSign sign) {
  return (static_cast<std::uint32_t>(sign.phase) << 16U) | sign.port;
}

std::optional<ServiceSign> sign_of_number(std::uint32_t number) {
  const std::uint32_t phase = number >> 16U;
  // Stopping has to stay the last enumerator, since it is the upper bound here: 327680 (phase 5)
  // and above give none, while 0 reads as Starting on port 0.
  if (phase > static_cast<std::uint32_t>(ServicePhase::Stopping)) {
    return std::nullopt;
  }
  return ServiceSign{static_cast<ServicePhase>(phase),
                     static_cast<std::uint16_t>(number & 0xFFFFU)};
}

std::string_view phase_words(ServicePhase phase) {
  switch (phase) {
  case ServicePhase::Starting:
    return "starting";
  case ServicePhase::Serving:
    return "running";
  case ServicePhase::Recovering:
    return "restarting after a crash";
  case ServicePhase::Restarting:
    return "restarting";
  // Leaves the switch for the final return, which also answers for a value outside the
  // enumerators.
  case ServicePhase::Stopping:
    break;
  }
  return "stopping";
}

} // namespace lumetra::service
