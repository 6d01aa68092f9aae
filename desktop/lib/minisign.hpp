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

// A signature file read and checked as far as it can be without the file it signs.
struct Signature {
  bool prehashed = false;      // "ED": over the file's BLAKE2b-512 digest, else over the file
  std::string signature;       // the Ed25519 signature
  std::string trusted_comment; // its signature verified
};

// Reads a signature file's text (four lines) made with `key`: the key id must be the key's,
// and the global signature over the signature and its trusted comment must hold.
[[nodiscard]] Result<Signature> read_signature(std::string_view signature_text,
                                               const PublicKey& key);

// The incremental BLAKE2b-512 digest of a file read piece by piece.
class Digest {
public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  [[nodiscard]] Status update(std::string_view bytes);
  // The digest of everything given so far; the object is spent afterwards.
  [[nodiscard]] Result<std::string> finish();

private:
  struct State;
  State* m_state;
};

// Checks `signature` for `message`: the file itself, or its Digest for a prehashed one.
[[nodiscard]] Status check(const Signature& signature, std::string_view message,
                           const PublicKey& key);

} // namespace lumetra::desktop_lib::minisign
