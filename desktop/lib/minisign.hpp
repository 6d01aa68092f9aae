#pragma once
// The minisign signature format: Ed25519 over a file ("Ed"), or over the file's BLAKE2b-512
// digest ("ED"), with the signer's 8-byte key id, and a global signature over the signature
// and its trusted comment.

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// A key id as minisign shows it in a key's comment: the little-endian 64-bit number in
// uppercase hexadecimal, without leading zeros.
[[nodiscard]] std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// The public key from its text file form (an untrusted comment line, then the Base64 key
// line), or from that text's Base64, as the update settings hold it.
[[nodiscard]] Result<PublicKey> parse_public_key_text(std::string_view text);
[[nodiscard]] Result<PublicKey> parse_public_key_base64(std::string_view base64_text);

// Verifies a signature file's text (four lines) for `data` against `key`.
[[nodiscard]] Status verify(std::string_view signature_text, std::string_view data,
                            const PublicKey& key);

} // namespace lumetra::desktop_lib::minisign
