#pragma once
// A folder that a process serves, told by the process itself: it holds the folder open for its
// whole life, with a shared lock on it while it is in service. Other processes read both from
// /proc (its open descriptors and their locks), so the mark can never outlive the process, as
// a file naming it could.

#include "common/error.hpp"
#include "platform/process.hpp"

#include <filesystem>

namespace lumetra::platform {

class FolderMark {
public:
  // Opens `folder` (empty: the current folder) and takes a shared lock on it; the OS error of
  // either, naming the folder. The descriptor closes on exec, so no program this process starts
  // holds the mark.
  [[nodiscard]] static Result<FolderMark> hold(const std::filesystem::path& folder);
  FolderMark(FolderMark&& other) noexcept;
  FolderMark& operator=(FolderMark&& other) noexcept;
  FolderMark(const FolderMark&) = delete;
  FolderMark& operator=(const FolderMark&) = delete;
  ~FolderMark();

  // Drops the lock and keeps the folder open: the process still serves the folder and is on
  // its way out. Safe from any thread; a second call changes nothing.
  void leave() const noexcept;

private:
  explicit FolderMark(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// How a process holds a folder.
enum class FolderHold {
  None,      // it holds no descriptor of the folder, has ended or cannot be looked at
  Leaving,   // it holds the folder without the lock: its mark was left
  InService, // it holds the folder with the lock
};

// How `process` holds `folder` (the same folder however it is named: device and inode; or,
// once the folder was removed, the folder it held under that name), read from its open
// descriptors and confirmed while it still runs.
[[nodiscard]] FolderHold folder_hold(const ProcessHandle& process,
                                     const std::filesystem::path& folder);

} // namespace lumetra::platform
