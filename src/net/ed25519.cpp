#include "net/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace lumetra::net::crypto {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Field arithmetic mod p = 2^255 - 19 on OpenSSL's big numbers; the key is public, so
// nothing here needs to run in constant time. Every BIGNUM comes from the frame of `ctx`.
bool decodes_as_point(std::array<unsigned char, 32> y_bytes, BN_CTX* ctx) {
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  std::reverse(y_bytes.begin(), y_bytes.end()); // little-endian on the wire

  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* yy = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* w = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  if (t == nullptr) {
    return false;
  }
  bool ok = BN_set_word(p, 1) == 1 && BN_lshift(p, p, 255) == 1 && BN_sub_word(p, 19) == 1 &&
            BN_bin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr;
  if (!ok || BN_cmp(y, p) >= 0) {
    return false; // a y of p or more is a non-canonical encoding
  }
  // d = -121665 / 121666
  ok = BN_set_word(t, 121666) == 1 && BN_mod_inverse(d, t, p, ctx) != nullptr &&
       BN_mul_word(d, 121665) == 1 && BN_mod_sub(d, p, d, p, ctx) == 1 &&
       BN_nnmod(d, d, p, ctx) == 1;
  // u = y^2 - 1, v = d y^2 + 1, w = u / v (v is never 0: d is not a square)
  ok = ok && BN_mod_sqr(yy, y, p, ctx) == 1 && BN_one(t) == 1 &&
       BN_mod_sub(u, yy, t, p, ctx) == 1 && BN_mod_mul(v, d, yy, p, ctx) == 1 &&
       BN_mod_add(v, v, t, p, ctx) == 1 && BN_mod_inverse(w, v, p, ctx) != nullptr &&
       BN_mod_mul(w, u, w, p, ctx) == 1;
  if (!ok) {
    return false;
  }
  if (BN_is_zero(w)) {
    return !x_sign; // x = 0 has no negative
  }
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  ok = BN_copy(e, p) != nullptr && BN_sub_word(e, 1) == 1 && BN_rshift1(e, e) == 1 &&
       BN_mod_exp(t, w, e, p, ctx) == 1;
  return ok && BN_is_one(t);
}

} // namespace

bool is_valid_ed25519_public_key(std::string_view key) {
  if (key.size() != k_ed25519_public_key_size) {
    return false;
  }
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) {
    return false;
  }
  std::array<unsigned char, 32> y_bytes{};
  std::copy_n(bytes_of(key), y_bytes.size(), y_bytes.begin());
  BN_CTX_start(ctx.get());
  const bool valid = decodes_as_point(y_bytes, ctx.get());
  BN_CTX_end(ctx.get());
  return valid;
}

bool verify_ed25519(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != k_ed25519_public_key_size ||
      signature.size() != k_ed25519_signature_size) {
    return false;
  }
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Ed25519 is one-shot: the whole message in a single call.
  const bool valid = EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                                      bytes_of(message), message.size()) == 1;
  // A failed check leaves entries on the thread's OpenSSL error queue; later calls should
  // not find them.
  ERR_clear_error();
  return valid;
}

} // namespace lumetra::net::crypto
