// The main window's sizes for a screen.

#include "window_size.hpp"

#include <algorithm>

namespace lumetra::desktop_lib {
namespace {

WindowSize within(WindowSize wanted, WindowSize available) {
  return {std::clamp(wanted.width, 1, std::max(available.width, 1)),
          std::clamp(wanted.height, 1, std::max(available.height, 1))};
}

} // namespace

WindowSizes window_sizes(WindowSize available) {
  return {within(k_preferred_window_size, available), within(k_preferred_minimum_size, available)};
}

} // namespace lumetra::desktop_lib
