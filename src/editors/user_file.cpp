#include "editors/user_file.hpp"

#include "common/utf8.hpp"
#include "platform/fs.hpp"

#include <system_error>

#include <fmt/format.h>

namespace lumetra::editors {
namespace {

namespace fs = std::filesystem;

// Where a write of `path` lands: the final target of a chain of symbolic links.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  fs::path target = path;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) {
      break;
    }
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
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
  std::string text = LUMETRA_TRY(platform::read_file(path));
  if (!utf8::is_valid(text)) {
    return fail(fmt::format("{} is not valid UTF-8", path.string()));
  }
  return text;
}

Status write_user_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = write_target(path);
  std::error_code ec;
  const fs::file_status existing = fs::status(target, ec);
  const bool exists = !ec && fs::exists(existing);
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    LUMETRA_TRY(platform::create_directories(parent));
  }
  const fs::path temp = platform::unique_temp_sibling(target, "tmp");
  auto result = [&]() -> Status {
    platform::File file =
        LUMETRA_TRY(platform::File::open(temp, platform::OpenMode::WriteTruncate));
    if (exists) {
      LUMETRA_TRY(file.set_permissions(static_cast<unsigned>(existing.permissions()) & 07777U));
    }
    LUMETRA_TRY(file.write_all(bytes));
    LUMETRA_TRY(file.sync());
    LUMETRA_TRY(file.close());
    return platform::replace_file(temp, target);
  }();
  if (!result) {
    fs::remove(temp, ec);
  }
  return result;
}

} // namespace lumetra::editors
