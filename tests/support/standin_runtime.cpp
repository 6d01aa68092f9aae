#include "support/standin_runtime.hpp"

#include "support/process.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace lumetra::test {

std::filesystem::path standin_runtime_binary() {
  return helper_binary("standin_runtime");
}

std::string standin_runtime_bytes(std::string_view version) {
  std::ifstream in(standin_runtime_binary(), std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + standin_runtime_binary().string());
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str() + fmt::format("\nlumetra stand-in runtime {}\n", version);
}

std::string standin_shell_bytes(std::string_view version) {
  return fmt::format("#!/bin/sh\n# lumetra stand-in runtime {}, run by a shell\n'{}' \"$@\"\n"
                     "exit $?\n",
                     version, standin_runtime_binary().string());
}

ManifestFields publish_standin(ReleaseSite& site, const std::string& version,
                               const ReleaseSite::Options& options) {
  return site.publish(version, standin_runtime_bytes(version), options);
}

void write_faults(const std::filesystem::path& file, const nlohmann::json& faults) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::trunc);
  out << faults.dump(2) << "\n";
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

std::vector<nlohmann::json> read_events(const std::filesystem::path& log) {
  std::vector<nlohmann::json> events;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off a bad line comes back as discarded, which also covers a last line still
    // being written.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) {
      events.push_back(std::move(event));
    }
  }
  return events;
}

std::vector<nlohmann::json> read_events(const std::filesystem::path& log, std::string_view kind) {
  std::vector<nlohmann::json> found;
  // The returned vector lives until the loop ends, so its events can be moved out.
  for (nlohmann::json& event : read_events(log)) {
    if (event.value("event", "") == kind) {
      found.push_back(std::move(event));
    }
  }
  return found;
}

std::vector<platform::Pid> started_pids(const std::filesystem::path& log) {
  std::vector<platform::Pid> pids;
  for (const nlohmann::json& start : read_events(log, "start")) {
    pids.push_back(start.at("pid").get<platform::Pid>());
  }
  return pids;
}

} // namespace lumetra::test
