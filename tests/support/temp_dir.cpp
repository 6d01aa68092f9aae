/*
 * Gives each test a scratch folder and the file helpers that work in it. The constructor makes a
 * uniquely named folder under a root taken from LUMETRA_TEST_TMP or the system's temporary
 * directory, and the path helpers resolve names inside it. The destructor deletes the tree unless
 * keep() was called first, which the fixture does for a failed test.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

std::filesystem::path temp_root() {
  if (const char* root = std::getenv("LUMETRA_TEST_TMP"); root != nullptr && *root != '\0') {
    return root;
  }
  return std::filesystem::temp_directory_path();
}

std::string sanitize(std::string_view label) {
  std::string out;
  for (char c : label) {
    // The cast matters: isalnum is undefined for a negative char. Each refused byte becomes one
    // underscore, so "a/b c" gives "a_b_c".
    out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') ? c : '_';
  }
  return out.substr(0, 40);
}

} // namespace

TempDir::TempDir(std::string_view label) {
  auto root = temp_root();
  std::filesystem::create_directories(root);
  // mkdtemp needs the six trailing X's and overwrites them in place, so after it succeeds
  // `pattern` holds the real folder name.
  std::string pattern = (root / fmt::format("lumetra-{}-XXXXXX", sanitize(label))).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  if (m_keep) {
    fmt::print(stderr, "kept temporary folder {}\n", m_path.string());
    return;
  }
  // A test may have left read-only folders; give them back to their owner so that their
  // entries can be removed.
  std::error_code ec;
  const auto writable = [&](const std::filesystem::path& dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  };
  writable(m_path);
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // The iterator opens a folder when it is incremented, so access must be restored before
      // that. Symbolic links are skipped because permissions() would follow them out of the tree.
      writable(it->path());
    }
  }
  ec.clear();
  std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::file(std::string_view relative) const {
  auto full = m_path / relative;
  std::filesystem::create_directories(full.parent_path());
  return full;
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  auto full = file(relative);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + full.string());
  }
  return full;
}

std::string TempDir::read(std::string_view relative) const {
  return read_text(m_path / relative);
}

void TempDirTest::TearDown() {
  // TearDown runs before m_temp is destroyed, so the flag is set in time.
  if (HasFailure()) {
    m_temp.keep();
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void replace_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Staging in the same folder keeps the rename within one filesystem: "state.json" is staged as
  // "state.json.replacing".
  std::filesystem::path staged = path;
  staged += ".replacing";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings a late write error out before the old file is replaced.
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + staged.string());
    }
  }
  std::filesystem::rename(staged, path);
}

} // namespace lumetra::test
