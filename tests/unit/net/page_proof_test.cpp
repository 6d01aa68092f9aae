/*
 * Checks that a proof is the HMAC-SHA256 of a nonce under a key, written as lower-case hex, and
 * that checking one accepts the exact proof and refuses altered or malformed input. A published
 * vector pins the algorithm first, so the later cases can build their proofs with the same
 * function. The last test covers the random tokens and the lengths a token may have.
 */
#include "net/page_proof.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumetra::net::page_proof {
namespace {

TEST(PageProof, IsTheHmacSha256OfTheNonceUnderTheKey) {
  // RFC 4231, test case 2.
  EXPECT_EQ(proof_of("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PageProof, OnlyTheProofOfTheNonceUnderTheKeyProves) {
  const std::string key(64, 'a');
  const std::string nonce(32, '1');
  const std::string proof = proof_of(key, nonce);
  std::string one_digit_off = proof;
  // The replacement is still a hex digit and always differs from the old one, so the proof keeps
  // its form and is wrong in one place only.
  one_digit_off.back() = one_digit_off.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string key;
    std::string nonce;
    std::string proof;
    bool proves;
  };
  // The last three cases carry the proof that belongs to their own key and nonce. Their refusal
  // therefore rests on the input itself: an empty key, a nonce of 4 characters, or one made of the
  // letter g.
  const std::vector<Case> cases = {
      {"the proof", key, nonce, proof, true},
      {"another key", std::string(64, 'b'), nonce, proof, false},
      {"another nonce", key, std::string(32, '2'), proof, false},
      {"one digit off", key, nonce, one_digit_off, false},
      {"upper case", key, nonce, std::string(proof.size(), 'A'), false},
      {"shorter", key, nonce, proof.substr(1), false},
      {"none", key, nonce, "", false},
      {"no key", "", nonce, proof_of("", nonce), false},
      {"a short nonce", key, "1234", proof_of(key, "1234"), false},
      {"a nonce that is no hex", key, std::string(32, 'g'), proof_of(key, std::string(32, 'g')),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proves(c.key, c.nonce, c.proof), c.proves) << c.name;
  }
}

TEST(PageProof, RandomTokensAreFreshHexOfTheirLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = random_hex(k_key_bytes);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 2 * k_key_bytes);
    EXPECT_TRUE(is_token(*token)) << *token;
    seen.insert(*token);
  }
  // A set drops duplicates, so 64 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 64U);
  EXPECT_TRUE(is_token(*random_hex(k_nonce_bytes)));
  EXPECT_FALSE(is_token(std::string(129, 'a')));
  EXPECT_FALSE(is_token(std::string(31, 'a')));
}

} // namespace
} // namespace lumetra::net::page_proof
