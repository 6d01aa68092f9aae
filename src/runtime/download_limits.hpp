#pragma once
// The time limits of every fetch from the distribution host. Fixed for the program; tests of
// stalled servers shorten them so they do not wait a minute.

#include <chrono>

namespace lumetra::runtime {

// How long the fetch of the manifest, and that of its signature, may take in all. Both are
// fetched while the update lock is held, so a server that trickles them just above the stall
// rate must not hold every start for minutes. The artifact keeps only the stall rule: it
// may be large, and a slow link must still be able to finish it.
inline constexpr std::chrono::seconds k_document_fetch_deadline{60};

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds stall_time{60}; // below 1 KiB/s for this long aborts the transfer
  std::chrono::milliseconds document_deadline{k_document_fetch_deadline};
};

[[nodiscard]] inline DownloadLimits& download_limits() {
  static DownloadLimits limits;
  return limits;
}

} // namespace lumetra::runtime
