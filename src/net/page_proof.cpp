/*
 * Makes random hexadecimal keys and nonces, turns a nonce into an HMAC text under a key, and
 * checks a given proof by computing that text again and comparing the two.
 */
#include "net/page_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

namespace lumetra::net::page_proof {
namespace {

// Both limits count characters, two to a byte: 16 random bytes give the shortest token, and 32
// bytes give 64 digits, well inside the range.
constexpr std::size_t k_min_token = 32;
constexpr std::size_t k_max_token = 128;

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  constexpr std::string_view k_digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(k_digits[bytes[i] >> 4U]);
    hex.push_back(k_digits[bytes[i] & 0x0FU]);
  }
  return hex;
}

} // namespace

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    return fail("the system's random generator gave no bytes");
  }
  return hex_of(buffer.data(), buffer.size());
}

bool is_token(std::string_view text) {
  return text.size() >= k_min_token && text.size() <= k_max_token &&
         std::ranges::all_of(
             text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string proof_of(std::string_view key, std::string_view nonce) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest.data(),
           &size) == nullptr) {
    // An empty text stands for a failed HMAC. `proves` has to refuse it, or an empty proof would
    // match.
    return {};
  }
  return hex_of(digest.data(), size);
}

bool proves(std::string_view key, std::string_view nonce, std::string_view proof) {
  if (!is_token(key) || !is_token(nonce)) {
    return false;
  }
  const std::string expected = proof_of(key, nonce);
  // The sizes must agree first, because CRYPTO_memcmp reads expected.size() bytes from both texts,
  // 64 for a SHA-256 digest.
  return !expected.empty() && proof.size() == expected.size() &&
         CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

} // namespace lumetra::net::page_proof
