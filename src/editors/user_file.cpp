#include "editors/user_file.hpp"

#include "common/utf8.hpp"
#include "platform/file_access.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::editors {
namespace {

namespace fs = std::filesystem;

// The permission bits of the file that a write of `path` replaces (links followed), so a
// private settings file stays private; none when there is no such file.
std::optional<unsigned> existing_permissions(const fs::path& path) {
  std::error_code ec;
  const fs::file_status existing = fs::status(path, ec);
  if (ec || !fs::is_regular_file(existing)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(existing.permissions()) & 07777U;
}

// An error of replacing `path` that names it, not the temporary file beside it that the write
// went through: the system's reason under "cannot write <path>".
Error naming_file(const fs::path& path, const Error& error) {
  Error named = error.os_error() ? Error::os(error.os_error())
                                 : Error("the new content could not be written whole");
  return std::move(named).context(fmt::format("cannot write {}", path.string()));
}

Status naming_file(const fs::path& path, Status status) {
  if (!status) {
    return fail(naming_file(path, status.error()));
  }
  return status;
}

} // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  if (path.empty()) {
    return false;
  }
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Result<std::optional<std::string>> read_user_text(const fs::path& path) {
  if (!path_exists(path)) {
    return std::nullopt;
  }
  std::string text = LUMETRA_TRY(platform::read_file(path, platform::k_max_user_file_bytes));
  if (!utf8::is_valid(text)) {
    return fail(fmt::format("{} is not valid UTF-8", path.string()));
  }
  return text;
}

std::optional<Error> read_problem(const fs::path& path) {
  if (!path_exists(path)) {
    return std::nullopt;
  }
  if (auto read = platform::read_file(path, platform::k_max_user_file_bytes); !read) {
    return std::move(read).error();
  }
  return std::nullopt;
}

Status write_user_file(const fs::path& path, std::string_view bytes) {
  // A FIFO, a folder or a device (a link to /dev/zero) is not the user's file to replace.
  std::error_code examined;
  if (const fs::file_status found = fs::status(path, examined); fs::is_directory(found)) {
    return fail(Error::os(std::make_error_code(std::errc::is_a_directory))
                    .context(fmt::format("cannot write {}", path.string())));
  } else if (fs::exists(found) && !fs::is_regular_file(found)) {
    return fail(fmt::format("cannot write {}: it is not a regular file; it was left unchanged",
                            path.string()));
  }
  const std::optional<unsigned> permissions = existing_permissions(path);
  if (permissions) {
    // A rename would replace a file the user may not write; refuse it as writing it would be.
    LUMETRA_TRY(platform::require_writable(path));
  }
  std::error_code ec;
  const fs::path target =
      fs::is_symlink(fs::symlink_status(path, ec)) ? fs::canonical(path, ec) : path;
  const fs::path parent = (ec ? path : target).parent_path();
  if (!parent.empty()) {
    LUMETRA_TRY(platform::create_directories(parent));
  }
  auto temp = platform::TempFile::create(path, "tmp", platform::TempName::Unique,
                                         permissions.value_or(0644));
  if (!temp) {
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    return fail(Error::os(temp.error().os_error())
                    .context(fmt::format("cannot create a new file in {}", folder))
                    .context(fmt::format("cannot write {}", path.string())));
  }
  LUMETRA_TRY(naming_file(path, temp->write(bytes)));
  if (permissions) {
    // Kept whatever the umask.
    LUMETRA_TRY(naming_file(path, temp->set_permissions(*permissions)));
  }
  return naming_file(path, temp->commit());
}

} // namespace lumetra::editors
