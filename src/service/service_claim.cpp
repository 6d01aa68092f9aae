// A supervisor run's hold of its install folder, its service files and its sign.

#include "service/service_claim.hpp"

#include "service/locator.hpp"
#include "service/service_files.hpp"

#include <fmt/format.h>

#include <utility>

namespace lumetra::service {

// Ties a run's hold on its install folder, its pid file and its shown phase to one object's
// lifetime. `take` holds the folder, shows Starting, and only then decides whether to write the
// files; `tell` replaces the shown phase later, and the destructor clears the pid file if this run
// wrote it.
ServiceFilesClaim::ServiceFilesClaim(platform::FolderMark mark, std::filesystem::path dir,
                                     std::uint32_t pid, std::uint16_t port)
    : m_mark(std::move(mark)), m_dir(std::move(dir)), m_pid(pid), m_port(port),
      m_sign(std::make_unique<Sign>()) {}

Result<ServiceFilesClaim> ServiceFilesClaim::take(std::filesystem::path dir, std::uint32_t pid,
                                                  std::uint16_t port, bool record_port) {
  LUMETRA_TRY(create_install_dir(dir));
  platform::FolderMark mark = LUMETRA_TRY(with_context(
      platform::FolderMark::hold(dir), fmt::format("failed to open install dir {}", dir.string())));
  ServiceFilesClaim claim(std::move(mark), std::move(dir), pid, port);
  LUMETRA_TRY(with_context(claim.m_mark.show(sign_number({ServicePhase::Starting, port})),
                           fmt::format("failed to hold install dir {}", claim.m_dir.string())));
  // A recorded service on its way out leaves the files to this run.
  if (const Located recorded = locate(ManagedProcess::Service, claim.m_dir, std::nullopt);
      recorded.recorded && std::cmp_not_equal(recorded.pid(), pid) &&
      recorded.state == Located::State::Running) {
    // `m_written` is still false here, so the destructor leaves the other run's pid file alone.
    return claim;
  }
  LUMETRA_TRY(write_pid(claim.m_dir, pid));
  // Set before the port file is written: if that write fails, the claim's destructor still clears
  // the pid file.
  claim.m_written = true;
  if (record_port) {
    LUMETRA_TRY(write_port(claim.m_dir, port));
  }
  return claim;
}

// The source gives up `m_written`, or its destructor would clear the pid file while the new claim
// still needs it.
ServiceFilesClaim::ServiceFilesClaim(ServiceFilesClaim&& other) noexcept
    : m_mark(std::move(other.m_mark)), m_dir(std::move(other.m_dir)), m_pid(other.m_pid),
      m_port(other.m_port), m_written(std::exchange(other.m_written, false)),
      m_sign(std::move(other.m_sign)) {}

ServiceFilesClaim::~ServiceFilesClaim() {
  if (m_written) {
    clear_pid_if_matches(m_dir, m_pid);
  }
}

void ServiceFilesClaim::tell(ServicePhase phase) const noexcept {
  // A moved-from claim has no sign left to tell.
  if (!m_sign) {
    return;
  }
  try {
    const std::scoped_lock lock(m_sign->mutex);
    // Stopping is final: a phase that another thread tells late is dropped. The lock covers both
    // the check and the showing, so no older phase can overwrite it.
    if (m_sign->phase == ServicePhase::Stopping) {
      return;
    }
    m_sign->phase = phase;
    (void)m_mark.show(sign_number({phase, m_port}));
  } catch (...) {
    // A lock that cannot be had leaves the sign as it was.
  }
}

} // namespace lumetra::service
