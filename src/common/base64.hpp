#pragma once
// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding), strict in both directions.
//
// `decode` accepts only canonical text: a length that is a multiple of four, the standard
// alphabet, "=" only as the last one or two characters of the last group, and zero bits in
// the unused low bits of the last encoded character. No white space, no line breaks, no
// URL-safe alphabet. So every byte string has exactly one accepted encoding, and
// encode(decode(t)) == t for every accepted t.

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace lumetra::base64 {

// The padded standard encoding of `bytes`.
[[nodiscard]] std::string encode(std::string_view bytes);

// The bytes of canonical padded standard Base64 `text`. The error names the offending
// offset ("invalid base64 character at offset 7", "base64 length 43 is not a multiple of 4").
[[nodiscard]] Result<std::string> decode(std::string_view text);

} // namespace lumetra::base64
