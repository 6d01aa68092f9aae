// The embedded page: the table made at build time from src/dashboard/ui, and its lookup.
#include "dashboard/ui_assets.hpp"

#include "runtime/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumetra::dashboard {
namespace {

namespace fs = std::filesystem;

// Checks the page files built into the program against the source folder they come from, then how
// they are looked up, typed and served. The files on disk are listed, sorted and walked side by
// side with the table, and read_bytes supplies the raw bytes for comparing content and digest. It
// reads in binary mode, so no line ending is translated on the way.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(UiAssets, TableHoldsEveryPageFileSortedWithItsBytesAndDigest) {
  const fs::path root = LUMETRA_UI_SOURCE_DIR;
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Licence files are left out of the table at any depth, which is why fonts/LICENSE is not
    // found in the lookup test.
    if (entry.is_regular_file() && entry.path().filename() != "LICENSE") {
      on_disk.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  // Directory iteration has no fixed order, and the loop below pairs entries by position.
  std::ranges::sort(on_disk);
  const auto table = UiAssets::entries();
  // This has to stop the test, since the loop indexes on_disk by table position and would run past
  // its end if the table were longer.
  ASSERT_EQ(table.size(), on_disk.size());
  // Adding or removing a page file means changing this number too.
  EXPECT_EQ(table.size(), 16U);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].path, on_disk[i]);
    const std::string bytes = read_bytes(root / on_disk[i]);
    EXPECT_EQ(table[i].bytes, bytes) << on_disk[i];
    runtime::crypto::Sha256 hasher;
    hasher.update(bytes);
    EXPECT_EQ(table[i].sha256, hasher.finish_hex()) << on_disk[i];
    EXPECT_FALSE(table[i].modified);
  }
}

TEST(UiAssets, LookupIsExactExceptForBackslashes) {
  ASSERT_NE(UiAssets::get("app.js"), nullptr);
  EXPECT_EQ(UiAssets::get("app.js")->path, "app.js");
  EXPECT_EQ(UiAssets::get("images\\lumetra-logo.png")->path, "images/lumetra-logo.png");
  // These are near misses: other case, a leading slash or dot, a bare folder, and a real name with
  // one character too many.
  for (const char* missing :
       {"App.js", "/app.js", "./app.js", "fonts/LICENSE", "", "zzz", "images/", "index.html/"}) {
    EXPECT_EQ(UiAssets::get(missing), nullptr) << missing;
  }
  // Every entry is found under its own path (the table really is sorted).
  for (const UiAsset& asset : UiAssets::entries()) {
    // Comparing addresses shows that the lookup hands out the table's own entry and that no two
    // entries share a path.
    EXPECT_EQ(UiAssets::get(asset.path), &asset);
  }
}

TEST(UiAssets, ContentTypeByExtension) {
  // B.JS shows that the extension's case does not matter, and a.js/b that a dot in a folder name
  // gives no extension.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"a/B.JS", "text/javascript"},
      {"style.css", "text/css"},
      {"favicon.ico", "image/x-icon"},
      {"x.svg", "image/svg+xml"},
      {"images/lumetra-logo.png", "image/png"},
      {"f.woff2", "font/woff2"},
      {"LICENSE", "application/octet-stream"},
      {"a.js/b", "application/octet-stream"},
      {"x.tar", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(content_type_for(path), type) << path;
  }
}

TEST(UiAssets, ServedFromTheTableWithoutACopy) {
  const EmbeddedAnswer answer = serve_embedded("style.css");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/css");
  // Equal addresses prove that the body is a view into the table.
  EXPECT_EQ(answer.body.data(), UiAssets::get("style.css")->bytes.data());
  const EmbeddedAnswer missing = serve_embedded("nope.html");
  EXPECT_EQ(missing.content_type, "text/html; charset=utf-8");
  EXPECT_NE(missing.body.find("UI assets were not found alongside this binary."),
            std::string_view::npos);
}

} // namespace
} // namespace lumetra::dashboard
