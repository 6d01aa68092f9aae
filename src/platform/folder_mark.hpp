#pragma once
// A folder that a process serves, told by the process itself: it holds the folder open with a
// shared lock for its whole life, and may show a small number on that hold, its sign, that it
// changes as it goes. Other processes read both from the kernel (the lock table, the holder's
// open descriptors and the locks on them), so neither can outlive the process or be read half
// changed, as a file naming it could be.

#include "common/error.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace lumetra::platform {

// The largest sign a mark shows.
inline constexpr std::uint32_t k_max_folder_sign = 0xFFFFFF;

class FolderMark {
public:
  // Opens `folder` (empty: the current folder) and takes a shared lock on it; the OS error of
  // either, naming the folder. The descriptor closes on exec, so no program this process starts
  // holds the mark. It shows no sign yet.
  [[nodiscard]] static Result<FolderMark> hold(const std::filesystem::path& folder);
  FolderMark(FolderMark&& other) noexcept;
  FolderMark& operator=(FolderMark&& other) noexcept;
  FolderMark(const FolderMark&) = delete;
  FolderMark& operator=(const FolderMark&) = delete;
  ~FolderMark();

  // Shows `sign` (at most `k_max_folder_sign`) in place of the sign shown before: a reader
  // sees the one or the other, never neither. Two calls must not overlap (the caller orders
  // them); any thread may make them. Fails with the OS error.
  [[nodiscard]] Status show(std::uint32_t sign) const;

private:
  explicit FolderMark(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// How a process holds a folder with its mark: the sign it shows, when it shows one.
struct FolderHold {
  std::optional<std::uint32_t> sign;
  bool operator==(const FolderHold&) const = default;
};

// How `process` holds `folder` (the same folder however it is named: device and inode; or,
// once the folder was removed, the folder it held under that name), read from its open
// descriptors and their locks and confirmed while it still runs. None when it holds no mark
// of the folder (a descriptor without the lock is none), has ended or cannot be looked at.
[[nodiscard]] std::optional<FolderHold> folder_hold(const ProcessHandle& process,
                                                    const std::filesystem::path& folder);

// The processes that hold a shared lock of the kind a mark takes on any file, as the kernel's
// lock table names them now, each once: every holder of a mark is among them, whichever folder
// it holds and whether or not that folder still has a name. None when the table cannot be
// read. One read of one table, however many processes run.
[[nodiscard]] std::optional<std::vector<Pid>> shared_lock_holders();

} // namespace lumetra::platform
