#pragma once
// The time limits of every fetch from the distribution host. Fixed for the program; tests of
// stalled servers shorten them so they do not wait a minute.

#include <chrono>

namespace lumetra::launcher {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds stall_time{60}; // below 1 KiB/s for this long aborts the transfer
};

[[nodiscard]] inline DownloadLimits& download_limits() {
  static DownloadLimits limits;
  return limits;
}

} // namespace lumetra::launcher
