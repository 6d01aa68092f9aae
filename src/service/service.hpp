#pragma once
// The background service as the commands see it: start, stop, restart and report it. The
// files and port rules it works through are in service_files.hpp.
//
// A port argument list is empty or "--port" followed by the port in decimal; `status` also
// takes "--json".

#include "common/error.hpp"
#include "service/probes.hpp"
#include "service/service_files.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lumetra::service {

[[nodiscard]] Status start(const std::vector<std::string>& args);
[[nodiscard]] Status stop(const std::vector<std::string>& args);
[[nodiscard]] Status restart(const std::vector<std::string>& args);
// Prints the status report (the panel, or JSON with "--json").
[[nodiscard]] Status status(const std::vector<std::string>& args);

} // namespace lumetra::service
