#pragma once
// The service files and the sign of one supervisor run on a port: what its `serve` process
// holds while it runs, and the one place it tells what it is doing.

#include "common/error.hpp"
#include "platform/folder_mark.hpp"
#include "service/service_phase.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace lumetra::service {

// The claim holds the install folder (`platform::FolderMark`) for the life of the run, and
// shows on it the run's phase and port (`ServiceSign`), which the locator reads. The pid file
// is written at its start only when no other live service of ours is recorded, so that a
// second supervisor never takes the files of the running one, and cleared at its end only
// while it still names this run; the port file, once written, stays as the port this install
// last ran on.
class ServiceFilesClaim {
public:
  // Creates the install folder and holds it ("failed to open install dir <dir>"), shows the
  // phase Starting on `port`, then writes the pid file, and with `record_port` the port file,
  // unless the pid file names another live service of this install that is not stopping: then
  // no file is written and none will be cleared. Fails when the sign cannot be shown or a file
  // cannot be written.
  [[nodiscard]] static Result<ServiceFilesClaim> take(std::filesystem::path dir, std::uint32_t pid,
                                                      std::uint16_t port, bool record_port);
  ServiceFilesClaim(ServiceFilesClaim&& other) noexcept;
  ServiceFilesClaim& operator=(ServiceFilesClaim&&) = delete;
  ServiceFilesClaim(const ServiceFilesClaim&) = delete;
  ServiceFilesClaim& operator=(const ServiceFilesClaim&) = delete;
  ~ServiceFilesClaim();

  // True when this run wrote the files.
  [[nodiscard]] bool written() const { return m_written; }
  // Tells what the run is doing now, in place of what it told before; from Stopping on it
  // tells nothing else. Safe from any thread; a sign that cannot be shown leaves the last one.
  void tell(ServicePhase phase) const noexcept;

private:
  struct Sign {
    std::mutex mutex;
    ServicePhase phase = ServicePhase::Starting;
  };
  ServiceFilesClaim(platform::FolderMark mark, std::filesystem::path dir, std::uint32_t pid,
                    std::uint16_t port);
  platform::FolderMark m_mark;
  std::filesystem::path m_dir;
  std::uint32_t m_pid = 0;
  std::uint16_t m_port = 0;
  bool m_written = false;
  std::unique_ptr<Sign> m_sign;
};

} // namespace lumetra::service
