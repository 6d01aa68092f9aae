// Reading minisign keys and signatures; the Ed25519 check is the one the release manifest uses.

#include "minisign.hpp"

#include "common/base64.hpp"
#include "common/strings.hpp"
#include "net/ed25519.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace lumetra::desktop_lib::minisign {
namespace {

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : strings::split(text, '\n')) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

Result<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) {
    return fail("cannot compute the BLAKE2b-512 digest");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

} // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::uint64_t value = 0;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    value = (value << 8U) | *it;
  }
  return fmt::format("{:X}", value);
}

Result<PublicKey> parse_public_key_text(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("the update key is not a minisign public key (two lines expected)");
  }
  const std::string bytes =
      LUMETRA_TRY(with_context(base64::decode(lines[1]), "the update key is not Base64"));
  if (bytes.size() != 42 || bytes.substr(0, 2) != "Ed") {
    return fail("the update key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes.begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_text) {
  const std::string text =
      LUMETRA_TRY(with_context(base64::decode(base64_text), "the update key is not Base64"));
  return parse_public_key_text(text);
}

Status verify(std::string_view signature_text, std::string_view data, const PublicKey& key) {
  const auto lines = text_lines(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail("the signature is not a minisign signature (four lines expected)");
  }
  const std::string sig =
      LUMETRA_TRY(with_context(base64::decode(lines[1]), "the signature line is not Base64"));
  const std::string global =
      LUMETRA_TRY(with_context(base64::decode(lines[3]), "the global signature is not Base64"));
  if (sig.size() != 74 || global.size() != 64) {
    return fail("the signature has the wrong size");
  }
  const std::string_view algorithm = std::string_view(sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail("the signature uses an unknown algorithm");
  }
  std::array<unsigned char, 8> key_id{};
  std::copy_n(sig.begin() + 2, 8, key_id.begin());
  if (key_id != key.key_id) {
    return fail(fmt::format("the signature was made with key {}, not with the update key {}",
                            key_id_text(key_id), key_id_text(key.key_id)));
  }
  const std::string_view signature = std::string_view(sig).substr(10);
  const std::string message = algorithm == "ED" ? LUMETRA_TRY(blake2b512(data)) : std::string(data);
  const std::string_view public_key(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  if (!net::crypto::verify_ed25519(public_key, message, signature)) {
    return fail("the signature does not match the file");
  }
  const std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  if (!net::crypto::verify_ed25519(public_key, std::string(signature) + std::string(trusted),
                                   global)) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

} // namespace lumetra::desktop_lib::minisign
