// The one judgement of an entry: whether it is the one configure writes for the service, and
// URLs compared as URLs.

#include "editors/ide_config.hpp"

#include "editors/ide_styles.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace lumetra::editors::ide_config {
namespace {

// Decides how an entry stands towards the local server by comparing URLs in a normalized form.
// parts_of splits an HTTP or HTTPS URL into scheme, host, port and rest, so letter case in the
// host, a written default port or another loopback spelling makes no difference. standing_of
// settles the cases with no usable entry first and compares last, while holds_entry_for puts the
// same comparison to a state read from file text. Nothing is kept between calls.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A URL taken apart as far as comparing two of them needs.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string rest; // the path and what follows it, without a trailing slash of the path
  bool operator==(const UrlParts&) const = default;
};

// The parts of an "http" or "https" URL; none for anything else.
std::optional<UrlParts> parts_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::nullopt;
  }
  UrlParts parts{.scheme = lower(url.substr(0, scheme_end))};
  if (parts.scheme != "http" && parts.scheme != "https") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // find_first_of gives npos when there is no path; the min keeps remove_prefix within the view.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::nullopt; // credentials: compared as text
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives "[::1]" and "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::nullopt;
    }
    port = after.empty() ? after : after.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "0080" becomes "80", but the last digit stays, so port "0" is not taken for a missing one.
  while (port.size() > 1 && port.front() == '0') {
    port.remove_prefix(1);
  }
  parts.host = lower(host);
  static constexpr std::array<std::string_view, 3> k_loopback{"localhost", "127.0.0.1", "[::1]"};
  if (std::find(k_loopback.begin(), k_loopback.end(), parts.host) != k_loopback.end()) {
    parts.host = "loopback";
  }
  parts.port = port.empty() ? (parts.scheme == "http" ? "80" : "443") : std::string(port);
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  std::string path(rest.substr(0, path_end));
  if (path.ends_with('/')) {
    path.pop_back();
  }
  parts.rest = path + std::string(rest.substr(path_end));
  return parts;
}

} // namespace

bool same_server_url(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const auto left = parts_of(a);
  const auto right = parts_of(b);
  // Two URLs that cannot be taken apart are not equal here; only identical text, tested above,
  // matches them.
  return left && right && *left == *right;
}

Standing standing_of(const Harness& harness, std::uint16_t port) {
  if (harness.candidate.config_type == ConfigType::Manual || !harness.has_lumetra) {
    return Standing::Absent;
  }
  // Another form outranks a matching URL, and this test also guards the dereference below.
  if (harness.other_form || !harness.configured_url) {
    return Standing::OtherForm;
  }
  // WrongPort covers each kind of mismatch, also another host, scheme or path.
  return same_server_url(*harness.configured_url, lumetra_server_url(port)) ? Standing::Configured
                                                                            : Standing::WrongPort;
}

namespace detail {

bool holds_entry_for(const EntryState& state, std::string_view url) {
  return state.present && !state.other_form && state.url && same_server_url(*state.url, url);
}

} // namespace detail
} // namespace lumetra::editors::ide_config
