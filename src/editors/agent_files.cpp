#include "editors/agent_files.hpp"

#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

#include <system_error>

namespace lumetra::editors::agent_rules::detail {

namespace fs = std::filesystem;

fs::path join(fs::path base, std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    base /= relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return base;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (bytes) {
    return std::optional<std::string>(std::move(*bytes));
  }
  if (bytes.error().os_error() == std::errc::no_such_file_or_directory && !entry_exists(path)) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(bytes).error());
}

namespace {

// The file a write should replace: the target of a symbolic link (followed to its end), else
// `path` itself. A dangling link is replaced as it stands.
fs::path resolve_write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) {
    return path;
  }
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

} // namespace

Status write_user_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = resolve_write_target(path);
  unsigned permissions = 0644;
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (!ec && fs::is_regular_file(status)) {
    permissions = static_cast<unsigned>(status.permissions() & fs::perms::mask);
  }
  auto temp = LUMETRA_TRY(platform::TempFile::create(target, "tmp", platform::TempName::Unique,
                                                     permissions));
  LUMETRA_TRY(temp.write(bytes));
  // The file keeps its mode whatever the umask.
  LUMETRA_TRY(temp.set_permissions(permissions));
  return temp.commit();
}

} // namespace lumetra::editors::agent_rules::detail
