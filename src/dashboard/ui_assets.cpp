/*
 * Finds embedded page files by path and wraps them as answers. serve_embedded takes the entry from
 * UiAssets::get and its type from content_type_for; the answer only views the table or the
 * constants here, so no caller owns or frees anything.
 */
#include "dashboard/ui_assets.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace lumetra::dashboard {
namespace {

constexpr std::string_view k_missing_page =
    "<!DOCTYPE html><html><body><h1>Dashboard</h1><p>UI assets were not found alongside this "
    "binary.</p></body></html>";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> k_media_types{{
    {"css", "text/css"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"js", "text/javascript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"woff2", "font/woff2"},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Only A to Z are folded, whatever the locale: 'A' is 65, plus 32 gives 'a', 97.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

} // namespace

const UiAsset* UiAssets::get(std::string_view path) {
  std::string wanted(path);
  std::ranges::replace(wanted, '\\', '/');
  const std::span<const UiAsset> table = entries();
  // The binary search relies on the table's byte order. It yields the first path not less than
  // `wanted`, perhaps a different one, hence the equality test below.
  const auto found = std::ranges::lower_bound(table, std::string_view(wanted), {}, &UiAsset::path);
  if (found == table.end() || found->path != wanted) {
    return nullptr;
  }
  return &*found;
}

std::string_view content_type_for(std::string_view path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. For "v1.2/readme" the
  // name is "readme", so the folder's dot is not taken for an extension.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : k_media_types) {
      if (equals_ignoring_ascii_case(extension, known)) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

EmbeddedAnswer serve_embedded(std::string_view path) {
  const UiAsset* asset = UiAssets::get(path);
  if (asset == nullptr) {
    return {.status = 200, .content_type = "text/html; charset=utf-8", .body = k_missing_page};
  }
  return {.status = 200, .content_type = content_type_for(asset->path), .body = asset->bytes};
}

} // namespace lumetra::dashboard
