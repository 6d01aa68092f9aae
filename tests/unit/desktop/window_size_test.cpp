// The main window fits the screen whole: its size and its minimum are the preferred ones where
// the screen has room, and bounded by the area the screen leaves to windows where it has not.
#include "lib/window_size.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumetra::desktop_lib {
namespace {

TEST(WindowSize, FitsTheAreaTheScreenLeaves) {
  struct Row {
    const char* name;
    WindowSize available;
    WindowSizes sizes;
  };
  const std::vector<Row> rows = {
      {"room to spare", {1600, 1000}, {{1180, 820}, {900, 640}}},
      {"1024 x 600 with a panel", {1024, 568}, {{1024, 568}, {900, 568}}},
      {"1920 x 1080 at scale 2", {960, 540}, {{960, 540}, {900, 540}}},
      {"narrower than the minimum", {800, 1000}, {{800, 820}, {800, 640}}},
      {"no area at all", {0, 0}, {{1, 1}, {1, 1}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(window_sizes(row.available), row.sizes) << row.name;
  }
}

} // namespace
} // namespace lumetra::desktop_lib
