#pragma once
// The page the dashboard serves, carried inside the program.
//
// The files of src/dashboard/ui become a table when the program is built
// (cmake/EmbedUiAssets.cmake): one entry per file, sorted by path in ascending byte order,
// each with its bytes and their SHA-256. Nothing is read from disk at run time, and an
// answer points into the table's bytes instead of copying them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumetra::dashboard {

// One embedded file. Times are whole seconds since 1970; the build records none, so that
// the same sources always give the same program.
struct UiAsset {
  std::string_view path; // relative, forward slashes, no leading slash
  std::string_view bytes;
  std::string_view sha256; // lower-case hexadecimal
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> created;
};

namespace detail {
// The generated table.
[[nodiscard]] std::span<const UiAsset> ui_asset_table();
} // namespace detail

struct UiAssets {
  // Every entry, in table order.
  [[nodiscard]] static std::span<const UiAsset> entries() { return detail::ui_asset_table(); }
  // The file stored under `path` after every backslash was turned into "/" (letter case
  // matters), or none.
  [[nodiscard]] static const UiAsset* get(std::string_view path);
};

// An answer whose body and type are bytes of the program itself, sent without a copy.
struct EmbeddedAnswer {
  int status = 200;
  std::string_view content_type;
  std::string_view body;
};

// The Content-Type for a path, by the extension of its last component (letter case
// ignored); "application/octet-stream" when there is none or it is not known.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// The answer for one asset path: the file with the type of its extension, or, when the
// table has no such file, a short page that says the page is missing.
[[nodiscard]] EmbeddedAnswer serve_embedded(std::string_view path);

} // namespace lumetra::dashboard
