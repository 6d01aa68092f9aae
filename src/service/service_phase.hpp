#pragma once
// What the supervisor of a service says it is doing: the one signal of its state, shown on its
// hold of the install folder (`ServiceFilesClaim::tell`, platform::FolderMark) with the port it
// serves, and read by the locator (`Located::phase`, `Located::port`). It is told by the
// process itself and ends with it, so it can be neither stale nor lost with a file.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumetra::service {

enum class ServicePhase : std::uint8_t {
  Starting,   // its first runtime is being validated
  Serving,    // its runtime passed validation and runs
  Recovering, // its validated runtime ended: the restart delay, then the next one's validation
  Restarting, // a restart was asked for (a new release): the next runtime's validation
  Stopping,   // its shutdown has begun: it is on its way out
};

// What the supervisor shows: its phase and the port it serves.
struct ServiceSign {
  ServicePhase phase = ServicePhase::Starting;
  std::uint16_t port = 0;
  bool operator==(const ServiceSign&) const = default;
};

// The sign as the number a folder mark shows, and back; none for a number that is no sign.
[[nodiscard]] std::uint32_t sign_number(ServiceSign sign);
[[nodiscard]] std::optional<ServiceSign> sign_of_number(std::uint32_t number);

// What a person is told the service is doing: "starting", "running", "restarting after a
// crash", "restarting", "stopping".
[[nodiscard]] std::string_view phase_words(ServicePhase phase);

} // namespace lumetra::service
