#pragma once
// Terminal colours. A Palette wraps texts in ANSI SGR sequences when colour is on and hands
// them back unchanged when it is off. Each command makes its own palette when it starts to
// print; the decision looks at standard output only, for both standard streams.

#include <string>
#include <string_view>

namespace lumetra::platform::terminal {

// True exactly when NO_COLOR is absent (any value, empty included, turns colour off) and
// standard output is an interactive terminal.
[[nodiscard]] bool color_enabled();

class Palette {
public:
  // Colour as `color_enabled` decides.
  Palette();
  explicit Palette(bool enabled) : m_enabled(enabled) {}

  [[nodiscard]] bool enabled() const { return m_enabled; }

  [[nodiscard]] std::string dim(std::string_view text) const { return wrap(2, text); }
  [[nodiscard]] std::string red(std::string_view text) const { return wrap(31, text); }
  [[nodiscard]] std::string bold(std::string_view text) const { return wrap(1, text); }
  [[nodiscard]] std::string cyan(std::string_view text) const { return wrap(36, text); }
  [[nodiscard]] std::string green(std::string_view text) const { return wrap(32, text); }
  [[nodiscard]] std::string yellow(std::string_view text) const { return wrap(33, text); }
  [[nodiscard]] std::string magenta(std::string_view text) const { return wrap(35, text); }

private:
  [[nodiscard]] std::string wrap(int code, std::string_view text) const;
  bool m_enabled;
};

} // namespace lumetra::platform::terminal
