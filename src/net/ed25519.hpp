#pragma once
// Ed25519 (RFC 8032) signature verification and public-key validation: the one check of
// what is downloaded, for the release manifest and for the desktop program's self-update.

#include <cstddef>
#include <string_view>

namespace lumetra::net::crypto {

inline constexpr std::size_t k_ed25519_public_key_size = 32;
inline constexpr std::size_t k_ed25519_signature_size = 64;

// Whether `key` is 32 bytes that decode as a point of the curve (RFC 8032 section 5.1.3):
// y below the field prime, x^2 = (y^2 - 1) / (d y^2 + 1) a square, and no sign bit on x = 0.
// Verification alone would accept a key that is no point and then fail every signature;
// this tells a broken key apart from a bad signature.
[[nodiscard]] bool is_valid_ed25519_public_key(std::string_view key);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` by `public_key`
// (32 bytes). False for any other sizes.
[[nodiscard]] bool verify_ed25519(std::string_view public_key, std::string_view message,
                                  std::string_view signature);

} // namespace lumetra::net::crypto
