// The parts of the WHATWG URL parser that this program uses, without a base URL.

#include "url.hpp"

#include <array>

namespace lumetra::desktop_lib::url {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the scheme at the start of preprocessed `text` (followed by its colon), or 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) {
    return 0;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      return i;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

// An IPv4 address written at the end of an IPv6 address: four decimal numbers up to 255,
// without leading zeros, joined by dots.
bool is_ipv6_tail_ipv4(std::string_view text) {
  int numbers = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (numbers > 0) {
      if (text[i] != '.' || numbers == 4) {
        return false;
      }
      ++i;
    }
    if (i == text.size() || !is_digit(text[i])) {
      return false;
    }
    int value = -1;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (value == 0) {
        return false;
      }
      value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
      if (value > 255) {
        return false;
      }
    }
    ++numbers;
  }
  return numbers == 4;
}

// The address between the brackets of an IPv6 host. As in the standard's parser, the "::"
// counts as a piece when the pieces are counted.
bool is_ipv6(std::string_view text) {
  int pieces = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.starts_with(':')) {
    if (!text.starts_with("::")) {
      return false;
    }
    i = 2;
    compressed = true;
    pieces = 1;
  }
  while (i < text.size()) {
    if (pieces == 8) {
      return false;
    }
    if (text[i] == ':') {
      if (compressed) {
        return false;
      }
      compressed = true;
      ++i;
      ++pieces;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && i + length < text.size() && is_hex(text[i + length])) {
      ++length;
    }
    if (i + length < text.size() && text[i + length] == '.') {
      // The last two pieces, as an IPv4 address.
      return length > 0 && pieces <= 6 && is_ipv6_tail_ipv4(text.substr(i)) &&
             (compressed || pieces + 2 == 8);
    }
    i += length;
    if (i < text.size()) {
      if (text[i] != ':' || i + 1 == text.size()) {
        return false;
      }
      ++i;
    }
    ++pieces;
  }
  return compressed || pieces == 8;
}

// A host of a non-special URL: an IPv6 address in brackets, or an opaque host, which holds
// none of the forbidden host code points.
bool is_opaque_host(std::string_view host) {
  if (host.starts_with('[')) {
    return host.size() >= 2 && host.ends_with(']') && is_ipv6(host.substr(1, host.size() - 2));
  }
  constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return host.find_first_of(forbidden) == std::string_view::npos;
}

// The authority after "//": user information up to the last "@", then the host and an
// optional port of at most 65535. With an "@" the host may not be empty.
bool is_authority(std::string_view authority) {
  const auto at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) {
    return false;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size() && colon == std::string_view::npos; ++i) {
    if (host_port[i] == '[') {
      in_brackets = true;
    } else if (host_port[i] == ']') {
      in_brackets = false;
    } else if (host_port[i] == ':' && !in_brackets) {
      colon = i;
    }
  }
  if (colon == 0) {
    return false;
  }
  if (!is_opaque_host(host_port.substr(0, colon))) {
    return false;
  }
  if (colon == std::string_view::npos) {
    return true;
  }
  unsigned long port = 0;
  for (const char c : host_port.substr(colon + 1)) {
    if (!is_digit(c)) {
      return false;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string preprocessed(std::string_view text) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_c0_or_space(text.back())) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> with_lower_case_scheme(std::string_view text) {
  std::string input = preprocessed(text);
  const std::size_t length = scheme_length(input);
  if (length == 0) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < length; ++i) {
    input[i] = lower(input[i]);
  }
  return input;
}

bool is_absolute_url_of(std::string_view text, std::string_view scheme) {
  const auto input = with_lower_case_scheme(text);
  if (!input || !input->starts_with(scheme) || input->size() == scheme.size() ||
      (*input)[scheme.size()] != ':') {
    return false;
  }
  // After the colon: an authority after "//", else a path, an opaque path, a query or a
  // fragment, none of which can fail.
  const std::string_view rest = std::string_view(*input).substr(scheme.size() + 1);
  if (!rest.starts_with("//")) {
    return true;
  }
  const std::string_view after = rest.substr(2);
  return is_authority(after.substr(0, after.find_first_of("/?#")));
}

} // namespace lumetra::desktop_lib::url
