#pragma once
// The background service as the commands see it: start, stop, restart and report it. The
// files and port rules it works through are in service_files.hpp.
//

#include "common/error.hpp"
#include "service/service_files.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::service {

// What a command asks of the service, as the command line gave it.
struct ServiceOptions {
  std::optional<std::uint16_t> port;      // a named --port; none leaves it to the port rules
  bool json = false;                      // `status --json`
  std::vector<std::string> runtime_flags; // passed on to the runtime unchanged
};

[[nodiscard]] Status start(const ServiceOptions& options);
[[nodiscard]] Status stop(const ServiceOptions& options);
[[nodiscard]] Status restart(const ServiceOptions& options);
// Prints the status report (the panel, or JSON with `json`).
[[nodiscard]] Status status(const ServiceOptions& options);

// True when the service pid file names a live process, or a healthy runtime answers on
// `port`.
[[nodiscard]] bool is_running(std::uint16_t port);

} // namespace lumetra::service
