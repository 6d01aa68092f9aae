#pragma once
// Tables of expected rows kept in golden files (tests/unit/editors/golden), for a person to
// review: one row a line, its fields separated by " | "; blank lines and lines that start
// with "#" are notes. A path field starts with a letter that names its root folder ("H/..."),
// which the test maps to the folder of the case.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::editors::test_support {

// The rows of golden file `name`; a row with another number of fields than `fields` fails
// the test and is left out.
inline std::vector<std::vector<std::string>> golden_rows(const std::string& name,
                                                         std::size_t fields) {
  std::ifstream file(std::filesystem::path(LUMETRA_GOLDEN_DIR) / name, std::ios::binary);
  EXPECT_TRUE(file) << "cannot read the golden file " << name;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    std::vector<std::string> row;
    for (std::size_t start = 0;;) {
      const std::size_t end = line.find(" | ", start);
      row.push_back(line.substr(start, end - start));
      if (end == std::string::npos) {
        break;
      }
      start = end + 3;
    }
    if (row.size() != fields) {
      ADD_FAILURE() << name << ": not " << fields << " fields: " << line;
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// "H/x/y" as roots['H'] joined with "x" and "y".
inline std::filesystem::path golden_path(std::string_view golden,
                                         const std::map<char, std::filesystem::path>& roots) {
  std::filesystem::path path = roots.at(golden[0]);
  for (const auto& part : std::filesystem::path(std::string(golden.substr(2)))) {
    path /= part;
  }
  return path;
}

} // namespace lumetra::editors::test_support
