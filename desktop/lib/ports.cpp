// The dashboard port, the version pin and the port capability.

#include "ports.hpp"

#include "authority.hpp"

#include "common/strings.hpp"
#include "platform/ports.hpp"

#include <fmt/format.h>

namespace lumetra::desktop_lib {

// Picks the dashboard port, decides whether a version needs a pin, and rewrites the built-in
// capability for another port. The rewrite is plain text replacement, so it depends on the exact
// spelling, spaces included, of the identifier and the port in that text.
std::uint16_t dashboard_port() {
  const std::uint16_t port = platform::dashboard_port_from_env().value_or(DEFAULT_DASHBOARD_PORT);
  return port == 0 ? DEFAULT_DASHBOARD_PORT : port;
}

std::optional<std::string> pinned_runtime_version(std::string_view version) {
  const auto parts = strings::split(version, '.');
  // 1.2.3 is plain and gives none; 1.2 and 1.2.3-rc1 come back as they are.
  bool plain = parts.size() == 3;
  for (std::string_view part : parts) {
    plain =
        plain && !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  }
  if (plain) {
    return std::nullopt;
  }
  return std::string(version);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto found = text.find(from, pos);
    if (found == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, found - pos));
    out.append(to);
    // Continues behind the match in the source, so inserted text is not searched again; `from`
    // must not be empty, since its length moves the position on.
    pos = found + from.size();
  }
}

std::optional<std::string> port_capability_text(std::uint16_t port) {
  if (port == DEFAULT_DASHBOARD_PORT) {
    return std::nullopt;
  }
  const std::string renamed = replace_all(default_capability_text(), "\"identifier\": \"default\"",
                                          fmt::format("\"identifier\": \"default-port-{}\"", port));
  // The closing quote belongs to the pattern so that :8686 does not match the start of a longer
  // number such as :86860.
  return replace_all(renamed, fmt::format(":{}\"", DEFAULT_DASHBOARD_PORT),
                     fmt::format(":{}\"", port));
}

} // namespace lumetra::desktop_lib
