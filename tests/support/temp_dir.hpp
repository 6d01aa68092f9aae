#pragma once
// A fresh temporary folder per test, removed when the test passes and kept (its path
// printed) when it fails, so the files a failing test left can be looked at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra::test {

class TempDir {
public:
  explicit TempDir(std::string_view label = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  // `path() / relative`, with its parent folders created.
  [[nodiscard]] std::filesystem::path file(std::string_view relative) const;
  // Writes `content` to `relative` and returns the full path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  [[nodiscard]] std::string read(std::string_view relative) const;

  void keep() { m_keep = true; }

private:
  std::filesystem::path m_path;
  bool m_keep = false;
};

// A fixture owning one TempDir, kept when the test fails.
class TempDirTest : public ::testing::Test {
protected:
  void TearDown() override;
  TempDir m_temp{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Reads a whole file; empty when it cannot be read.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
// Writes `bytes` to a sibling and renames it over `path` (parent folders created), so that a
// reader that has opened the file keeps the old bytes and one that opens it later gets all of
// the new. Throws std::runtime_error when it cannot.
void replace_whole(const std::filesystem::path& path, std::string_view bytes);

} // namespace lumetra::test
