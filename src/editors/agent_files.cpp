#include "editors/agent_files.hpp"

#include "editors/user_file.hpp"
#include "platform/fs.hpp"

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
  auto bytes = platform::read_file(path, platform::k_max_user_file_bytes);
  if (bytes) {
    return std::optional<std::string>(std::move(*bytes));
  }
  if (bytes.error().os_error() == std::errc::no_such_file_or_directory && !entry_exists(path)) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(bytes).error());
}

Status write_user_file(const fs::path& path, std::string_view bytes) {
  return editors::write_user_file(path, bytes);
}

} // namespace lumetra::editors::agent_rules::detail
