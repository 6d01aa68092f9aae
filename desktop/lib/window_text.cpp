// The texts of our own page.

#include "window_text.hpp"

#include <fmt/format.h>

namespace lumetra::desktop_lib {
namespace {

// `text` as a sentence of its own: its first letter capitalised, a full stop at its end.
std::string sentence(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') {
    out.front() = static_cast<char>(out.front() - 'a' + 'A');
  }
  if (!out.empty() && out.back() != '.' && out.back() != '!' && out.back() != '?') {
    out += '.';
  }
  return out;
}

} // namespace

std::string way_back_text(bool tray) {
  return tray ? "Choose \u201cOpen Dashboard\u201d in the tray, or start Lumetra MCP again, to "
                "bring it back."
              : "Start Lumetra MCP again to bring it back.";
}

std::string absent_dashboard_text(const std::optional<std::string>& end, std::uint16_t port,
                                  bool tray) {
  const std::string what =
      end ? sentence(*end) : fmt::format("The dashboard on port {} gives no answer yet.", port);
  return what + "\n\n" + way_back_text(tray);
}

std::string page_process_text(std::string_view what, bool reloading, bool tray) {
  const std::string ended = fmt::format("The window's page process {}.", what);
  return ended + "\n\n" +
         (reloading ? "The window loads the dashboard again." : way_back_text(tray));
}

} // namespace lumetra::desktop_lib
