#pragma once
// A file system of a fixed size (a tmpfs) mounted on a folder for as long as the object
// lives, so that a write past its size fails with ENOSPC as it does on a full disk; or
// mounted read-only, so that every write fails with EROFS, root's included. Mounting
// takes privileges: without them nothing is mounted and `mounted()` says so, and the caller
// skips what needs it. The folder is created when missing; what it held before stays hidden
// below the mount until the end.

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumetra::test {

class SmallFilesystem {
public:
  enum class Access { ReadWrite, ReadOnly };

  SmallFilesystem(const std::filesystem::path& at, std::uint64_t bytes,
                  Access access = Access::ReadWrite)
      : m_at(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    unsigned long flags = MS_NOSUID | MS_NODEV;
    if (access == Access::ReadOnly) {
      flags |= MS_RDONLY;
    }
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      m_mounted = true;
    } else {
      m_why = std::strerror(errno);
    }
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  ~SmallFilesystem() {
    if (m_mounted) {
      // Detached, so that a process of the test still inside cannot keep it mounted.
      ::umount2(m_at.c_str(), MNT_DETACH);
    }
  }

  [[nodiscard]] bool mounted() const { return m_mounted; }
  // Why the mount failed, when it did.
  [[nodiscard]] const std::string& why_not() const { return m_why; }

private:
  std::filesystem::path m_at;
  bool m_mounted = false;
  std::string m_why;
};

} // namespace lumetra::test
