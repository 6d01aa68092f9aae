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

// Turns minisign text into fixed-size keys and signatures and verifies them. A caller parses a
// public key and passes it to read_signature, which ties the key id and the trusted comment to
// that key without seeing the signed file. The file itself is settled by check, whose message is
// the file's bytes or, when prehashed is set, the result of a Digest fed with them. Lines are
// views into the caller's text, and trailing blank ones are removed, so the parsers' line counts
// allow a final newline and CRLF endings.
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

std::string_view public_key_bytes(const PublicKey& key) {
  return {reinterpret_cast<const char*>(key.key.data()), key.key.size()};
}

} // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::uint64_t value = 0;
  // Starts at the last byte, the most significant one: the bytes 01 02 followed by six zeros give
  // 0x0201, shown as 201.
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
  // 2 algorithm bytes, 8 of key id and 32 of key make 42; the fixed offsets of the copies below
  // rely on this exact size.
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

Result<Signature> read_signature(std::string_view signature_text, const PublicKey& key) {
  const auto lines = text_lines(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail("the signature is not a minisign signature (four lines expected)");
  }
  const std::string sig =
      LUMETRA_TRY(with_context(base64::decode(lines[1]), "the signature line is not Base64"));
  const std::string global =
      LUMETRA_TRY(with_context(base64::decode(lines[3]), "the global signature is not Base64"));
  // The signature line holds 2 + 8 + 64 = 74 bytes, while the global signature is a bare 64
  // without algorithm or key id.
  if (sig.size() != 74 || global.size() != 64) {
    return fail("the signature has the wrong size");
  }
  const std::string_view algorithm = std::string_view(sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail("the signature uses an unknown algorithm");
  }
  std::array<unsigned char, 8> key_id{};
  std::copy_n(sig.begin() + 2, 8, key_id.begin());
  // The id is only a label that allows a clear message about the wrong key; the proof is the
  // verification below.
  if (key_id != key.key_id) {
    return fail(fmt::format("the signature was made with key {}, not with the update key {}",
                            key_id_text(key_id), key_id_text(key.key_id)));
  }
  Signature out{algorithm == "ED", sig.substr(10),
                std::string(lines[2].substr(std::string_view("trusted comment: ").size()))};
  // The signed bytes are the 64 signature bytes directly followed by the comment without its
  // "trusted comment: " prefix, so changing either one fails here.
  if (!net::crypto::verify_ed25519(public_key_bytes(key), out.signature + out.trusted_comment,
                                   global)) {
    return fail("the trusted comment's signature does not match");
  }
  return out;
}

struct Digest::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Depends on context being declared first. A failed allocation or initialisation is remembered
  // here, and update and finish report it.
  bool ready = context != nullptr && EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr) == 1;
};

Digest::Digest() : m_state(new State) {}

Digest::~Digest() {
  EVP_MD_CTX_free(m_state->context);
  delete m_state;
}

Status Digest::update(std::string_view bytes) {
  if (!m_state->ready || EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size()) != 1) {
    return fail("cannot compute the BLAKE2b-512 digest");
  }
  return {};
}

Result<std::string> Digest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!m_state->ready || EVP_DigestFinal_ex(m_state->context, digest, &size) != 1) {
    return fail("cannot compute the BLAKE2b-512 digest");
  }
  // A finalized context takes no more data, so a later update or finish fails instead of touching
  // it.
  m_state->ready = false;
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Does not consult prehashed: the caller must choose between the file's bytes and its digest.
Status check(const Signature& signature, std::string_view message, const PublicKey& key) {
  if (!net::crypto::verify_ed25519(public_key_bytes(key), message, signature.signature)) {
    return fail("the signature does not match the file");
  }
  return {};
}

} // namespace lumetra::desktop_lib::minisign
