/*
 * Splits URL text into its parts with curl's URL parser, after narrowing the input to a plain
 * subset of http and https. The text first passes this code's own checks of characters, scheme,
 * host and path, and curl sees it only when they succeed. The parts are then read back from curl's
 * handle one at a time, and the first failure ends the parse with an error. Whether a query or a
 * fragment exists is decided from the given text instead.
 */
#include "net/url.hpp"

#include "common/display_text.hpp"
#include "common/number.hpp"
#include "common/strings.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

namespace lumetra::net {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Text handed out by curl_url_get belongs to the caller and must be released with curl_free, not
// with delete.
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

Error curl_error(CURLUcode code) {
  std::string text = curl_url_strerror(code);
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  return Error(std::move(text));
}

// A part of the URL, or none when curl reports it as absent.
Result<std::optional<std::string>> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle, part, &raw, flags);
  // Taking ownership before the switch frees the text on every return below.
  const std::unique_ptr<char, CurlFree> owned(raw);
  switch (code) {
  case CURLUE_OK:
    return std::optional<std::string>(raw == nullptr ? "" : raw);
  // These codes only mean that an optional part is absent. A missing scheme, host or port is not
  // listed, so it comes back as an error.
  case CURLUE_NO_USER:
  case CURLUE_NO_PASSWORD:
  case CURLUE_NO_QUERY:
  case CURLUE_NO_FRAGMENT:
  case CURLUE_NO_ZONEID:
    return std::optional<std::string>();
  default:
    return fail(curl_error(code));
  }
}

bool is_refused_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Refuses control bytes, space, DEL and every non-ASCII byte, so the later checks can work on
  // single ASCII characters.
  if (byte <= 0x20 || byte >= 0x7F) {
    return true;
  }
  return std::string_view("\\\"<>`{}").find(c) != std::string_view::npos;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Whether a label would be read as a number by a browser ("127", "0x7f").
bool is_number_label(std::string_view label) {
  // A bare "0x" counts as a number too, since all_of holds for an empty rest.
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_dotted_quad(std::string_view host) {
  const std::vector<std::string_view> parts = strings::split(host, '.');
  if (parts.size() != 4) {
    return false;
  }
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    // "0" passes but "010" does not: a reader that takes a leading zero as octal would see 8 where
    // another sees 10.
    const bool canonical = !part.empty() && (part.size() == 1 || part.front() != '0');
    return canonical && part.front() != '+' && number::parse_decimal(part, 255).has_value();
  });
}

// The host as written between the user information and the port.
std::string_view raw_host(std::string_view authority) {
  // The last '@' ends the user information: "user:pw@host:80" leaves "host:80", and cutting at the
  // last colon leaves "host".
  const std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.starts_with('[')) {
    // Colons inside brackets belong to the address, so the cut is at the bracket: in "[::1]:8080"
    // it is found at 4 and five characters stay. Without a closing bracket the whole text is
    // returned.
    return host.substr(0, std::min(host.find(']'), host.size() - 1) + 1);
  }
  return host.substr(0, std::min(host.rfind(':'), host.size()));
}

// The checks for what curl would accept but read differently from a browser.
Status check_plain(std::string_view text) {
  const auto refused = std::find_if(text.begin(), text.end(), is_refused_char);
  if (refused != text.end()) {
    return fail(fmt::format("URL contains a character that is not allowed at offset {}",
                            refused - text.begin()));
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return fail("relative URL without a base");
  }
  const std::string scheme = strings::ascii_lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("unsupported URL scheme {}", escaped_for_display(scheme)));
  }
  const std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//") || rest.starts_with("///")) {
    return fail("URL must have \"//\" and a host after its scheme");
  }
  const std::string_view after = rest.substr(2);
  const std::string_view authority =
      after.substr(0, std::min(after.find_first_of("/?#"), after.size()));
  const std::string_view host = raw_host(authority);
  if (host.starts_with('[')) {
    if (host.find('%') != std::string_view::npos) {
      return fail("IPv6 zone identifiers are not supported");
    }
    // The address between the brackets is left for curl to judge.
    return {};
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) {
    return fail("bad hostname");
  }
  std::string_view last = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  // The last label decides whether the host is numeric, with one final dot ignored: "a.0x7f."
  // gives "0x7f", which is a number, and the host is refused because it is no dotted quad.
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (is_number_label(last) && !is_dotted_quad(host)) {
    return fail("IPv4 address must be four decimal numbers");
  }
  const std::string_view tail = after.substr(authority.size());
  // Only the path is searched, so "%2e" stays allowed in a query or fragment. Lower-casing catches
  // "%2E" as well.
  const std::string path =
      strings::ascii_lower(tail.substr(0, std::min(tail.find_first_of("?#"), tail.size())));
  if (path.find("%2e") != std::string::npos) {
    return fail("percent-encoded dots in the URL path are not supported");
  }
  return {};
}

} // namespace

Result<Url> parse_url(std::string_view text) {
  LUMETRA_TRY(check_plain(text));
  const CurlUrl handle(curl_url());
  if (!handle) {
    return fail("out of memory");
  }
  // curl needs a null-terminated string, which a string_view does not promise.
  const std::string owned(text);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0);
      code != CURLUE_OK) {
    return fail(curl_error(code));
  }
  Url url;
  url.scheme = LUMETRA_TRY(get_part(handle.get(), CURLUPART_SCHEME)).value_or("");
  url.host = strings::ascii_lower(LUMETRA_TRY(get_part(handle.get(), CURLUPART_HOST)).value_or(""));
  // With this flag curl fills in the scheme's own port when the URL names none, such as 443 for
  // https.
  const std::string port =
      LUMETRA_TRY(get_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or("");
  const auto port_number = number::parse_decimal(port, 65535);
  if (!port_number) {
    return fail(fmt::format("invalid port {}", escaped_for_display(port)));
  }
  url.port = static_cast<std::uint16_t>(*port_number);
  url.user = LUMETRA_TRY(get_part(handle.get(), CURLUPART_USER)).value_or("");
  url.password = LUMETRA_TRY(get_part(handle.get(), CURLUPART_PASSWORD)).value_or("");
  url.path = LUMETRA_TRY(get_part(handle.get(), CURLUPART_PATH)).value_or("/");
  url.text = LUMETRA_TRY(get_part(handle.get(), CURLUPART_URL)).value_or("");
  // curl drops an empty query or fragment, but a bare "?" or "#" still makes one. Neither
  // character can occur earlier in the plain subset, so their presence decides.
  const std::size_t hash = text.find('#');
  url.has_fragment = hash != std::string_view::npos;
  url.has_query = text.substr(0, hash).find('?') != std::string_view::npos;
  return url;
}

} // namespace lumetra::net
