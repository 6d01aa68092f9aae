// Feeds arbitrary bytes to the release manifest verifier, past its signature check.
//
// The verifier reads nothing whose signature does not verify, so random bytes alone would
// only ever reach the signature step. This target therefore signs the input itself with a
// fixed key that its trust input pins: a first byte 'R' passes the rest unsigned (64
// signature bytes, then the manifest), any other first byte has the rest signed, so the
// JSON reader, the checks and the URL parser see every input.
#include "common/base64.hpp"
#include "runtime/release_manifest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace lumetra;
using namespace lumetra::runtime;

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string public_key_base64;

  Signer() {
    std::array<unsigned char, 32> seed{};
    seed.fill(0x5A);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) {
      std::abort();
    }
    public_key_base64 =
        base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), length));
  }

  std::string sign(std::string_view bytes) const {
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return signature;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view manifest = input.substr(1);
  std::string signature;
  if (input.front() == 'R') {
    signature = manifest.substr(0, 64);
    manifest.remove_prefix(signature.size());
  } else {
    signature = signer.sign(manifest);
  }
  release_manifest::ManifestTrust trust;
  trust.product_id = "lumetra-mcp";
  trust.platform_key = "linux-x86_64";
  trust.launcher_version = "4.7.0";
  trust.base_url = "https://dl.example.com/lumetra-mcp";
  trust.trusted_key_id = "ed25519-0123456789abcdef";
  trust.pinned_public_key = signer.public_key_base64;
  trust.trusted_sequence = 5;
  (void)release_manifest::verify_signed_manifest(manifest, signature, trust);
  (void)release_manifest::verify_launcher_artifact(manifest, signature, trust);
  return 0;
}
