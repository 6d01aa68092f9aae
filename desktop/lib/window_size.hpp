#pragma once
// The main window's size, in logical pixels: the preferred size and minimum, each bounded by
// the area that the screen leaves to windows (its size less panels and docks), so that the
// window fits a small screen, or a large one at a high scale factor, whole.

namespace lumetra::desktop_lib {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

inline constexpr WindowSize k_preferred_window_size{1180, 820};
inline constexpr WindowSize k_preferred_minimum_size{900, 640};

struct WindowSizes {
  WindowSize initial;
  WindowSize minimum;
  bool operator==(const WindowSizes&) const = default;
};

// The sizes for a screen whose area left to windows is `available`.
[[nodiscard]] WindowSizes window_sizes(WindowSize available);

} // namespace lumetra::desktop_lib
