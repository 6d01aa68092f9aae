/*
 * Scans the process status for the VmRSS line, where std::stoul skips the padding and stops before
 * the unit.
 */
#include "support/resident_memory.hpp"

#include <fstream>
#include <string>

namespace lumetra::test {

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

} // namespace lumetra::test
