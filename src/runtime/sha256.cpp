/*
 * Wraps an OpenSSL digest context so that text, a path or an open file ends in one hexadecimal
 * digest. A null state marks a hasher that failed to set up, was moved from or has finished, so
 * `update` and `finish_hex` test it first. The path overload opens the file and leaves the reading
 * to the other one.
 */
#include "runtime/sha256.hpp"

#include "platform/fs.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <vector>

namespace lumetra::runtime::crypto {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() noexcept : m_state(new (std::nothrow) State) {
  if (m_state == nullptr) {
    return;
  }
  m_state->context = EVP_MD_CTX_new();
  if (m_state->context == nullptr ||
      EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1) {
    // Frees a context that was created but not initialised, and leaves null as the one mark of
    // failure.
    m_state.reset();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (m_state == nullptr) {
    return;
  }
  // A digest update on a live context only fails on programming errors.
  (void)EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  if (m_state == nullptr) {
    return {};
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1) {
    return {};
  }
  m_state.reset();
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives "a", then "7".
    text.push_back(k_hex[digest[i] >> 4]);
    text.push_back(k_hex[digest[i] & 0x0F]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  platform::File file = LUMETRA_TRY(platform::File::open(path, platform::OpenMode::Read));
  return sha256_file_hex(file);
}

Result<std::string> sha256_file_hex(platform::File& file) {
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const std::size_t n = LUMETRA_TRY(file.read_some(buffer));
    if (n == 0) {
      return hasher.finish_hex();
    }
    // A read may fill only part of the 1 MiB buffer, so just its first `n` bytes are hashed.
    hasher.update(std::string_view(buffer.data(), n));
  }
}

} // namespace lumetra::runtime::crypto
