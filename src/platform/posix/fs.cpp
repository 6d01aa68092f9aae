#include "platform/fs.hpp"

#include "platform/posix/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

using posix::os_call_error;

int open_flags(OpenMode mode) {
  switch (mode) {
  case OpenMode::Read:
    return O_RDONLY;
  case OpenMode::WriteTruncate:
    return O_WRONLY | O_CREAT | O_TRUNC;
  case OpenMode::ReadWriteCreate:
    return O_RDWR | O_CREAT;
  }
  return O_RDONLY;
}

Status sync_directory(const std::filesystem::path& parent) {
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(os_call_error("cannot open folder", dir));
  }
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return fail(os_call_error("cannot flush folder", dir));
  }
  return {};
}

} // namespace

Result<File> File::open(const std::filesystem::path& path, OpenMode mode, unsigned permissions) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(os_call_error("cannot open", path));
  }
  return File(fd, path);
}

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

File::~File() { (void)close(); }

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(os_call_error("cannot write", m_path));
    }
    if (n == 0) {
      return fail(fmt::format("cannot write {}: failed to write whole buffer", m_path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> File::read_some(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return fail(os_call_error("cannot read", m_path));
    }
  }
}

Status File::sync() {
  if (::fsync(m_fd) != 0) {
    return fail(os_call_error("cannot flush", m_path));
  }
  return {};
}

Status File::set_permissions(unsigned permissions) {
  if (::fchmod(m_fd, static_cast<mode_t>(permissions)) != 0) {
    return fail(os_call_error("cannot set permissions of", m_path));
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat info{};
  if (::fstat(m_fd, &info) != 0) {
    return fail(os_call_error("cannot examine", m_path));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

Status File::close() {
  if (m_fd < 0) {
    return {};
  }
  const int fd = std::exchange(m_fd, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return fail(os_call_error("cannot close", m_path));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  File file = LUMETRA_TRY(File::open(path, OpenMode::Read));
  std::string bytes;
  if (auto size = file.size(); size && *size > 0) {
    bytes.reserve(static_cast<std::size_t>(*size));
  }
  char buffer[65536];
  while (true) {
    const std::size_t n = LUMETRA_TRY(file.read_some(buffer));
    if (n == 0) {
      return bytes;
    }
    bytes.append(buffer, n);
  }
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const std::error_code code(errno, std::system_category());
    return fail(Error::os(code).context(
        fmt::format("cannot rename {} to {}", from.string(), to.string())));
  }
  return sync_directory(to.parent_path());
}

std::filesystem::path unique_temp_sibling(const std::filesystem::path& path, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  auto name = path.filename().string();
  return path.parent_path() /
         fmt::format("{}.{}.{}.{}", name, suffix, ::getpid(), counter.fetch_add(1));
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             unsigned permissions) {
  const auto temp = unique_temp_sibling(path, "tmp");
  auto result = [&]() -> Status {
    File file = LUMETRA_TRY(File::open(temp, OpenMode::WriteTruncate, permissions));
    LUMETRA_TRY(file.write_all(bytes));
    LUMETRA_TRY(file.sync());
    LUMETRA_TRY(file.close());
    return replace_file(temp, path);
  }();
  if (!result) {
    ::unlink(temp.c_str());
  }
  return result;
}

Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    base = "/tmp";
  }
  std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const std::error_code code(errno, std::system_category());
    return fail(Error::os(code).context(
        fmt::format("cannot create a private folder in {}", base.string())));
  }
  return std::filesystem::path(pattern);
}

Status create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return fail(Error::os(ec).context(fmt::format("cannot create folder {}", path.string())));
  }
  return {};
}

} // namespace lumetra::platform
