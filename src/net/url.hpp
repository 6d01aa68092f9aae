#pragma once
// Absolute http and https URLs, parsed into the parts that origin checks compare.
//
// Only the plain subset is accepted: "http://" or "https://" (any letter case) followed by
// an authority and an optional path, query and fragment, in printable ASCII. Anything that
// browsers would repair or reinterpret is refused rather than guessed at: white space and
// control characters, backslashes, characters that would need percent-encoding, "%" in the
// host, percent-encoded dot segments, IPv6 zone identifiers, and IPv4 addresses written in
// any form but four decimal numbers.

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumetra::net {

struct Url {
  std::string scheme;        // "http" or "https"
  std::string host;          // lower case; an IPv6 address keeps its brackets
  std::uint16_t port = 0;    // the explicit port, else the scheme's default (80, 443)
  std::string user;          // empty when the URL names none
  std::string password;      // empty when the URL names none
  std::string path;          // percent-encoded as written, dot segments removed, at least "/"
  bool has_query = false;    // also for a bare "?"
  bool has_fragment = false; // also for a bare "#"
  std::string text;          // the whole URL reassembled from these parts
};

// Parses an absolute URL. The error says what is wrong ("unsupported URL scheme ftp",
// "bad hostname").
[[nodiscard]] Result<Url> parse_url(std::string_view text);

} // namespace lumetra::net
